/*
 * Writes the text of the kernels around the inverse FFT of a staged inverse STFT: two bring
 * strided spectrogram rows into contiguous complex rows, and one multiplies the inverted frames by
 * the window. The two row kernels give each bin its own thread, with block x choosing the bins and
 * block y the row. Half-precision input is widened as it is read, so what they write is in the
 * compute type. No kernel here uses shared memory or a barrier, since each output element is
 * written by a single thread.
 */
#include "codegen/fft/istft_pack.h"

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string num(int v) { return std::to_string(v); }

// The spectrogram element type and the cast that widens it.
struct InType {
  std::string icplx, cast;
};

// The cast stays empty when the input already has the compute type, so the same format strings
// serve both cases.
InType in_type(const Backend& be, Dtype dt, Dtype io) {
  if (io == Dtype::F16 && dt != Dtype::F16) return {be.vec2(Dtype::F16), "(" + be.scalar(dt) + ")"};
  return {"cplx", ""};
}

std::string head(const Backend& be, Dtype dt, Dtype io, int tpf) {
  return be.headers(io == Dtype::F16 || dt == Dtype::F16 ? Dtype::F16 : dt) + emit_cplx_helpers(be, dt) +
         "#define TPF " + num(tpf) + "\n";
}

}  // namespace

// Rebuilds the spectra E and O of the even and odd samples from bins k and N/2 - k, then stores E
// + iO. For k = 0 with bin 0 equal to 10 and the Nyquist bin equal to 2, er = 6 and or_ = 4, so
// zb[0] = (6, 4): the sums of the even and of the odd samples.
std::string emit_istft_pack(int N, int tpf, Dtype dt, const Backend& be, Dtype io) {
  const int M = N / 2;
  const InType it = in_type(be, dt, io);
  const std::string sc = be.scalar(dt);
  std::string src = head(be, dt, io, tpf);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_zpack(" + be.in_ptr(it.icplx) + " Z, " +
         be.out_ptr("cplx") + " z, " + be.arg_ptr(true, "cplx", "tw", 2) + ", " + be.arg_scalar("int", "NF", 3) +
         ", " + be.arg_scalar("I64", "sb", 4) + ", " + be.arg_scalar("I64", "sk", 5) + ", " +
         be.arg_scalar("I64", "st", 6) + ", " + be.arg_scalar("I64", "row0", 7) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  if (dt == Dtype::F64) register_f64_luts(b, dt, N, "tw", {});
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  // A grid rounded up to whole blocks leaves threads past the last bin; they can return early
  // because no barrier follows.
  b.f("if (k >= $) return;", M);
  b.f("I64 row = row0 + $;", be.block_y());
  // With NF = 100, row 250 is frame 50 of item 2.
  b.line("I64 bb = row / NF, tt = row % NF;");
  b.f("const DEV $* xb = Z + bb * sb + tt * st;", it.icplx);
  b.f("DEV cplx* zb = z + row * $;", M);
  b.f("cplx xk; { $ v = xb[(I64)k * sk]; xk = cmk($v.x, $v.y); }", it.icplx, it.cast, it.cast);
  // For k = 0 this reads bin N/2, so the input must hold N/2 + 1 bins although only N/2 values are
  // written.
  b.f("cplx xn; { $ v = xb[(I64)($ - k) * sk]; xn = cmk($v.x, $v.y); }", it.icplx, M, it.cast, it.cast);
  // Bin 0 pairs with the Nyquist bin; both are real in a real signal's
  // spectrum, so whatever their imaginary parts hold is dropped.
  b.f("if (k == 0) { xk.y = ($)0; xn.y = ($)0; }", sc, sc);
  b.f("$ er = ($)0.5 * (xk.x + xn.x), ei = ($)0.5 * (xk.y - xn.y);", sc, sc, sc);
  b.f("$ or_ = ($)0.5 * (xk.x - xn.x), oi = ($)0.5 * (xk.y + xn.y);", sc, sc, sc);
  const Val w = b.twiddle("k", N, false, true);
  b.f("$ tr = $.x * or_ - $.y * oi;", sc, w, w);
  b.f("$ ti = $.x * oi + $.y * or_;", sc, w, w);
  // (tr, ti) is the twiddled odd part; multiplying it by i turns it into (-ti, tr) before it is
  // added to (er, ei).
  b.line("zb[k] = cmk(er - ti, ei + tr);");
  return src + b.str() + "}\n";
}

std::string emit_istft_gather(int N, int tpf, Dtype dt, const Backend& be, Dtype io) {
  // An odd N has no Nyquist bin, so bin 0 is the only one whose imaginary part is cleared below. N
  // = 5 gives 3 bins.
  const int nb = N / 2 + 1;
  const InType it = in_type(be, dt, io);
  std::string src = head(be, dt, io, tpf);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_zgather(" + be.in_ptr(it.icplx) + " Z, " +
         be.out_ptr("cplx") + " z, " + be.arg_scalar("int", "NF", 2) + ", " + be.arg_scalar("I64", "sb", 3) + ", " +
         be.arg_scalar("I64", "sk", 4) + ", " + be.arg_scalar("I64", "st", 5) + ", " +
         be.arg_scalar("I64", "row0", 6) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k >= $) return;", nb);
  b.f("I64 row = row0 + $;", be.block_y());
  b.line("I64 bb = row / NF, tt = row % NF;");
  b.f("const DEV $* xb = Z + bb * sb + tt * st;", it.icplx);
  b.f("DEV cplx* zb = z + row * $;", nb);
  // The inverse real FFT drops the imaginary part of bin 0 itself.
  b.f("$ v = xb[(I64)k * sk]; zb[k] = cmk($v.x, k == 0 ? ($)0 : $v.y);", it.icplx, it.cast, be.scalar(dt),
      it.cast);
  return src + b.str() + "}\n";
}

// Each block handles one frame, and its threads step through the samples by TPF: with n_fft = 1024
// and TPF = 256, thread 3 scales samples 3, 259, 515 and 771. Block x is not checked against NF,
// so the grid must not be wider than the frame count.
std::string emit_win_scale(int n_fft, int tpf, Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = be.headers(dt) + emit_dialect_defs(be) + "#define TPF " + num(tpf) + "\n";
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_wscale(" + be.arg_ptr(false, sc, "frames", 0) + ", " +
         be.arg_ptr(true, sc, "win", 1) + ", " + be.arg_scalar("int", "NF", 2) + ", " +
         be.arg_scalar("I64", "row0", 3) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int tid = $;", be.tid_in_block());
  b.f("int t = $;", be.block_x());
  b.f("I64 bb = row0 + $;", be.block_y());
  b.f("DEV $* fb = frames + (bb * NF + t) * $;", sc, n_fft);
  b.range("j", "tid", num(n_fft), "TPF", [&](const std::string& j) { b.f("fb[$] = fb[$] * win[$];", j, j, j); });
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
