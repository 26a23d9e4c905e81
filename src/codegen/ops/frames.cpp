/*
 * Builds the source text of the kernels around a separately run FFT. emit_stft_frames cuts a
 * signal into windowed frames for the transform, emit_spectrum_mode turns the resulting bins into
 * the requested output form, and emit_mel_reduce sums power rows into mel bands. Sizes known when
 * the source is built are written in as literals, while row counts and offsets stay kernel
 * arguments.
 */
#include "codegen/ops/frames.h"

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string num(int v) { return std::to_string(v); }

}  // namespace

std::string frames_route_key(int n_fft, int hop, int pad, Dtype dt, Dtype io) {
  // The underscores keep neighbouring numbers apart: n_fft 51 with hop 2 gives "51_2", n_fft 5
  // with hop 12 gives "5_12", where plain joining would make both "512".
  return "cfsframes_" + num(n_fft) + "_" + num(hop) + "_" + num(pad) + "_" + num(static_cast<int>(dt)) + "_" +
         num(static_cast<int>(io));
}

std::string emit_stft_frames(int n_fft, int hop, int pad, int tpf, Dtype dt, const Backend& be, Dtype io,
                             bool cplx_out) {
  const Dtype in = io == Dtype::F16 ? Dtype::F16 : dt;
  const std::string sc = be.scalar(dt), in_sc = be.scalar(in), out_ty = cplx_out ? "cplx" : sc;
  std::string src = be.headers(in);
  src += cplx_out ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be);
  src += "#define TPF " + num(tpf) + "\n" + emit_refl_macro(pad);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_frames(" + be.arg_ptr(true, in_sc, "y", 0) + ", " +
         be.arg_ptr(false, out_ty, "frames", 1) + ", " + be.arg_ptr(true, sc, "win", 2) + ", " +
         be.arg_scalar("int", "NFRAMES", 3) + ", " + be.arg_scalar("int", "SIG_LEN", 4) + ", " +
         be.arg_scalar("I64", "row0", 5) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int tid = $;", be.tid_in_block());
  b.f("int t = $;", be.block_x());
  b.f("I64 batch = row0 + $;", be.block_y());
  b.f("const DEV $* yb = y + batch * SIG_LEN;", in_sc);
  // The block index t is not checked against NFRAMES, so the grid must be at most NFRAMES blocks
  // wide; a further block would write into the next row's frames. batch is 64-bit, which keeps the
  // offset from overflowing.
  b.f("DEV $* fb = frames + (batch * NFRAMES + t) * $;", out_ty, n_fft);
  const std::string cast = in == dt ? "" : "(" + sc + ")";
  // Each thread strides through the frame by TPF: with n_fft = 400 and TPF = 256, thread 3 writes
  // samples 3 and 259, and thread 200 only sample 200.
  b.range("j", "tid", num(n_fft), "TPF", [&](const std::string& j) {
    if (cplx_out)
      b.f("fb[$] = cmk(win[$] * $yb[refl((I64)t * $ + $)], ($)0);", j, j, cast, hop, j, sc);
    else
      b.f("fb[$] = win[$] * $yb[refl((I64)t * $ + $)];", j, j, cast, hop, j);
  });
  return src + b.str() + "}\n";
}

std::string emit_spectrum_mode(int n_fft, int tpf, Dtype dt, const Backend& be, OutMode mode, Dtype out_dtype,
                               double eps, int in_stride) {
  const int nb = n_fft / 2 + 1;
  // Only the input pitch can vary, for spectra stored with spare room after each row; output rows
  // stay packed at nb values.
  const int zpitch = in_stride > 0 ? in_stride : nb;
  const std::string out_ty = mode == OutMode::Complex ? be.vec2(out_dtype) : be.scalar(out_dtype);
  std::string src = be.headers(out_dtype == Dtype::F16 || dt == Dtype::F16 ? Dtype::F16 : dt);
  src += emit_cplx_helpers(be, dt) + "#define TPF " + num(tpf) + "\n";
  if (mode == OutMode::DB) src += emit_eps_define(eps);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_smode(" + be.in_ptr("cplx") + " z, " +
         be.out_ptr(out_ty) + " out, " + be.arg_scalar("int", "nrows", 2) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  // The grid covers whole blocks, so the last one may overshoot: n_fft = 400 has 201 bins, and
  // with TPF = 128 two blocks run 256 threads, of which 55 return here.
  b.f("if (k >= $) return;", nb);
  b.f("I64 row = $;", be.block_y());
  b.f("cplx zk = z[row * $ + k];", zpitch);
  b.f("$", store_stmt(be, mode, out_dtype, be.scalar(dt), "out[row * " + num(nb) + " + k]", "zk.x", "zk.y"));
  return src + b.str() + "}\n";
}

std::string emit_mel_reduce(int nb, int n_mels, int tpf, Dtype dt, const Backend& be, bool db, double eps,
                            Dtype out_dtype) {
  const Dtype od = out_dtype == Dtype::F16 ? Dtype::F16 : dt;
  const std::string sc = be.scalar(dt), osc = be.scalar(od);
  std::string src = be.headers(od == Dtype::F16 ? Dtype::F16 : dt);
  src += emit_dialect_defs(be) + "#define TPF " + num(tpf) + "\n";
  if (db) src += emit_eps_define(eps);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_melred(" + be.arg_ptr(true, sc, "P", 0) + ", " +
         be.arg_ptr(false, osc, "mel", 1) + ", " + be.arg_ptr(true, "int", "lo", 2) + ", " +
         be.arg_ptr(true, "int", "off", 3) + ", " + be.arg_ptr(true, sc, "w", 4) + ", " +
         be.arg_scalar("I64", "row0", 5) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int m = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (m >= $) return;", n_mels);
  b.f("I64 row = row0 + $;", be.block_y());
  b.f("const DEV $* pb = P + row * $;", sc, nb);
  // off delimits band m's weights in w, and lo is the first bin they apply to. With off = {0, 2,
  // 5} and lo = {1, 2}, band 1 multiplies w[2..4] by bins 2 to 4.
  b.line("int j0 = off[m], j1 = off[m + 1], l0 = lo[m];");
  b.f("$ acc = ($)0;", sc, sc);
  b.line("for (int j = j0; j < j1; ++j) acc += w[j] * pb[l0 + (j - j0)];");
  // A band without weights leaves acc at 0; in dB the added EPS, when positive, then gives a
  // finite floor of 10 log10(EPS) instead of minus infinity.
  if (!db)
    b.f("mel[row * $ + m] = ($)acc;", n_mels, osc);
  else if (dt == Dtype::F64)
    b.f("mel[row * $ + m] = ($)(10.0 * log10(acc + (double)EPS));", n_mels, osc);
  else
    b.f("mel[row * $ + m] = ($)(10.0f * $);", n_mels, osc, be.log10f_("acc + (float)EPS"));
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
