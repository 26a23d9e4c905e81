/*
 * Builds the kernels of a constant-Q transform and of the chroma features made from it. The signal
 * can be halved in rate by the decimator and copied into padded rows; the reduce kernel then
 * multiplies the spectrum of each frame by a complex basis and writes the chosen output form. The
 * chroma kernels sum magnitudes by class and divide by the frame's peak, and both take that part
 * from chroma_prologue so that the forward and backward passes use the same peak. The index
 * arithmetic assumes blocks of 256 threads.
 */
#include "codegen/ops/cqt.h"

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

// Headers are needed only if half occurs as the compute or the I/O type; in other cases the result
// is empty.
std::string half_header(const Backend& be, Dtype dt, Dtype io) {
  return io == Dtype::F16 || dt == Dtype::F16 ? be.headers(Dtype::F16) : std::string();
}

std::string io_scalar(const Backend& be, Dtype dt, Dtype io) { return be.scalar(io == Dtype::F16 ? io : dt); }

std::string head(const Backend& be, const std::string& name, const std::string& params) {
  return be.kernel_prefix() + " " + name + "(" + params + be.kernel_builtins() + ") {\n";
}

// A C cast to the compute scalar; from __half through its float value.
std::string widen(Dtype dt, Dtype io, const std::string& sc, const std::string& v) {
  // When the compute type is half as well, the value needs no unpacking and the plain cast is
  // enough.
  return io == Dtype::F16 && dt != Dtype::F16 ? "(" + sc + ")__half2float(" + v + ")" : "(" + sc + ")" + v;
}

}  // namespace

// Filters with 65 taps centred on tap 32 and keeps every second sample. Only the centre and the
// odd taps are read, as a half-band filter has zeros at the other even ones, so the taps passed in
// must have that form. This costs 33 products per output in place of 65.
std::string emit_hb_decimate(Dtype dt, Dtype io_in, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = half_header(be, dt, io_in) + emit_dialect_defs(be);
  src += head(be, "orvane_hbdec",
              be.arg_ptr(true, io_scalar(be, dt, io_in), "x", 0) + ", " + be.arg_ptr(false, sc, "out", 1) + ", " +
                  be.arg_ptr(true, sc, "taps", 2) + ", " + be.arg_scalar("I64", "n", 3) + ", " +
                  be.arg_scalar("I64", "on", 4));
  Builder b(dt, be);
  b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (j >= on) return;");
  b.f("I64 row = $;", be.block_y());
  b.f("const $* xb = x + row * n;", io_scalar(be, dt, io_in));
  // The centre sample is read without a range check, so on may be at most (n + 1) / 2: with n = 9,
  // the last output j = 4 reads sample 8.
  b.f("$ acc = taps[32] * $;", sc, widen(dt, io_in, sc, "xb[2 * j]"));
  b.line("for (int t = 1; t < 65; t += 2) {");
  // Samples beyond either end count as zero. For j = 10, tap 1 points at -11 and is skipped, while
  // taps 31 and 33 read samples 19 and 21 on either side of sample 20.
  b.line("  I64 i = 2 * j + t - 32;");
  b.f("  if (i >= 0 && i < n) acc += taps[t] * $;", widen(dt, io_in, sc, "xb[i]"));
  b.line("}");
  b.line("out[row * on + j] = acc;");
  return src + b.str() + "}\n";
}

std::string emit_cqt_pad(Dtype dt, Dtype io_in, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = half_header(be, dt, io_in) + emit_dialect_defs(be);
  src += head(be, "orvane_cqtpad",
              be.arg_ptr(true, io_scalar(be, dt, io_in), "x", 0) + ", " + be.arg_ptr(false, sc, "out", 1) + ", " +
                  be.arg_scalar("I64", "n", 2) + ", " + be.arg_scalar("I64", "plen", 3) + ", " +
                  be.arg_scalar("int", "pad", 4));
  Builder b(dt, be);
  b.f("I64 j = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (j >= n) return;");
  b.f("I64 row = $;", be.block_y());
  // Only the n signal samples are written, so the margins keep what the buffer held and must be
  // cleared beforehand if they are to be silent. plen must be at least pad + n. With n 1000, pad
  // 256 and plen 1512, row 1 starts at 1768.
  b.f("out[row * plen + pad + j] = $;", widen(dt, io_in, sc, "x[row * n + j]"));
  return src + b.str() + "}\n";
}

std::string emit_cqt_reduce(Dtype dt, OutMode mode, Dtype io_out, const Backend& be) {
  const std::string sc = be.scalar(dt);
  const bool half = io_out == Dtype::F16;
  std::string out_ty;
  // Half complex output needs its own pair type; if the compute type is already half, cplx serves.
  if (mode == OutMode::Complex)
    out_ty = half && dt != Dtype::F16 ? "__half2" : "cplx";
  else
    out_ty = io_scalar(be, dt, io_out);
  std::string src = half_header(be, dt, io_out) + emit_cplx_helpers(be, dt);
  src += head(be, "orvane_cqtred",
              be.arg_ptr(true, "cplx", "S", 0) + ", " + be.arg_ptr(false, out_ty, "out", 1) + ", " +
                  be.arg_ptr(true, sc, "br", 2) + ", " + be.arg_ptr(true, sc, "bi", 3) + ", " +
                  be.arg_scalar("I64", "nfl", 4) + ", " + be.arg_scalar("int", "nb", 5) + ", " +
                  be.arg_scalar("int", "rows", 6) + ", " + be.arg_scalar("I64", "nf", 7) + ", " +
                  be.arg_scalar("int", "n_bins", 8) + ", " + be.arg_scalar("int", "row_lo", 9) + ", " +
                  be.arg_scalar(sc, "eps", 10));
  Builder b(dt, be);
  b.f("I64 g = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (g >= (I64)rows * nf) return;");
  // Threads are numbered over basis rows and frames together: with nf 100, g = 250 is basis row 2
  // at frame 50.
  b.line("I64 k = g / nf, t = g % nf;");
  b.f("I64 batch = $;", be.block_y());
  // nfl is the number of frames S holds per item and nf the number written, so nf must not exceed
  // nfl.
  b.line("const cplx* Sf = S + (batch * nfl + t) * nb;");
  b.f("const $* wr = br + k * nb;", sc);
  b.f("const $* wi = bi + k * nb;", sc);
  b.f("$ re = ($)0, im = ($)0;", sc, sc, sc);
  b.line("for (int i = 0; i < nb; ++i) {");
  // A complex product without conjugation, so any conjugate must already be in the basis. For w =
  // 1 + 2i and S = 3 + 4i it adds -5 to re and 10 to im.
  b.line("  re += wr[i] * Sf[i].x - wi[i] * Sf[i].y;");
  b.line("  im += wr[i] * Sf[i].y + wi[i] * Sf[i].x;");
  b.line("}");
  // row_lo lets one call fill a band of the output, so several calls with different bases can
  // share one array of n_bins rows. With n_bins 84, row_lo 24, nf 100, item 1, k = 2 and t = 50,
  // the index is (84 + 24 + 2) * 100 + 50 = 11050.
  b.line("I64 idx = (batch * n_bins + row_lo + k) * nf + t;");
  const Dtype od = half ? Dtype::F16 : dt;
  if (mode == OutMode::Complex) {
    b.f("out[idx] = $;", be.pack_complex(od, "re", "im"));
  } else {
    b.f("$ p = re * re + im * im;", sc);
    // Power is the default and the other two real modes replace the expression. eps enters the dB
    // form only, inside the logarithm, where a positive value keeps an empty bin finite. The 10.0f
    // literal keeps the float form from being promoted to double.
    std::string v = "p";
    if (mode == OutMode::Magnitude) v = dt == Dtype::F64 ? "sqrt(p)" : be.sqrtf_("p");
    if (mode == OutMode::DB) v = dt == Dtype::F64 ? "10.0 * log10(p + eps)" : "10.0f * " + be.log10f_("p + eps");
    b.f("out[idx] = $;", be.pack_real(od, v));
  }
  return src + b.str() + "}\n";
}

namespace {

// Per frame t of item blockIdx.y: the class sums and their peak.
void chroma_prologue(Builder& b, const Backend& be, const std::string& sc) {
  b.f("I64 t = (I64)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.line("if (t >= nf) return;");
  b.f("I64 batch = $;", be.block_y());
  // The array is sized by a macro because its length must be known at compile time, so the caller
  // has to define NCHROMA before the kernel. Every cls[i] must lie in 0 to NCHROMA - 1, since it
  // indexes acc unchecked.
  b.f("$ acc[NCHROMA];", sc);
  b.f("for (int c = 0; c < NCHROMA; ++c) acc[c] = ($)0;", sc);
  b.line("for (int i = 0; i < n_bins; ++i)");
  b.line("  acc[cls[i]] += mag[((I64)batch * n_bins + i) * nf + t];");
  // Starting from a tiny positive value and not from zero makes a silent frame give 0 / 1e-30 = 0,
  // where 0 / 0 would be NaN.
  b.f("$ peak = ($)$;", sc, sc, 1e-30);
  b.line("for (int c = 0; c < NCHROMA; ++c) if (acc[c] > peak) peak = acc[c];");
}

}  // namespace

std::string emit_chroma_fold(Dtype dt, int n_chroma, Dtype io_out, const Backend& be) {
  const std::string sc = be.scalar(dt);
  const bool half = io_out == Dtype::F16;
  std::string src = half_header(be, dt, io_out) + emit_dialect_defs(be);
  src += "#define NCHROMA " + std::to_string(n_chroma) + "\n";
  src += head(be, "orvane_chroma",
              be.arg_ptr(true, sc, "mag", 0) + ", " + be.arg_ptr(false, io_scalar(be, dt, io_out), "out", 1) + ", " +
                  be.arg_ptr(true, "int", "cls", 2) + ", " + be.arg_scalar("int", "n_bins", 3) + ", " +
                  be.arg_scalar("I64", "nf", 4));
  Builder b(dt, be);
  chroma_prologue(b, be, sc);
  b.line("for (int c = 0; c < NCHROMA; ++c)");
  // Class sums of 2 and 4 become 0.5 and 1, so the strongest class of a frame that is not silent
  // is 1.
  b.f("  out[((I64)batch * NCHROMA + c) * nf + t] = $;", be.pack_real(half ? Dtype::F16 : dt, "acc[c] / peak"));
  return src + b.str() + "}\n";
}

// Transposes the fold with the peak held as a constant: no gradient passes through the maximum
// itself. mag is read only to compute that peak again.
std::string emit_chroma_adj(Dtype dt, int n_chroma, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = half_header(be, dt, dt) + emit_dialect_defs(be);
  src += "#define NCHROMA " + std::to_string(n_chroma) + "\n";
  src += head(be, "orvane_chradj",
              be.arg_ptr(true, sc, "mag", 0) + ", " + be.arg_ptr(false, sc, "gmag", 1) + ", " +
                  be.arg_ptr(true, sc, "g", 2) + ", " + be.arg_ptr(true, "int", "cls", 3) + ", " +
                  be.arg_scalar("int", "n_bins", 4) + ", " + be.arg_scalar("I64", "nf", 5));
  Builder b(dt, be);
  chroma_prologue(b, be, sc);
  b.line("for (int i = 0; i < n_bins; ++i)");
  // All bins of a class receive the same value, as each entered the class sum with weight 1: a
  // class gradient of 2 at peak 4 gives 0.5 to each of them.
  b.line("  gmag[((I64)batch * n_bins + i) * nf + t] = g[((I64)batch * NCHROMA + cls[i]) * nf + t] / peak;");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
