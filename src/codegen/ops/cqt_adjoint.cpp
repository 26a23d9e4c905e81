/*
 * Builds the source text of the kernels that carry gradients backwards through the constant-Q
 * transform. emit_cqt_gc turns an octave's output gradient into one per complex coefficient, and
 * emit_cqt_reduce_adj spreads that over the spectrum bins. On the sample side, emit_cqt_add_slice
 * adds the unpadded part of a padded row's gradient to its level, and emit_hbdec_adj carries the
 * gradient of a decimated row back to the row it was made from. Threads past the end of a row's
 * work return at once.
 */
#include "codegen/ops/cqt_adjoint.h"

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string head(const Backend& be, const std::string& name, const std::string& params) {
  return be.kernel_prefix() + " " + name + "(" + params + be.kernel_builtins() + ") {\n";
}

// The cast comes before the multiplication, so the index is formed in 64 bits and long rows do not
// overflow an int. The factor 256 requires a launch with 256-thread blocks: another size would
// skip or repeat elements.
void global_index(Builder& b, const Backend& be, const char* name) {
  b.f("I64 $ = (I64)$ * 256 + $;", name, be.block_x(), be.tid_in_block());
}

}  // namespace

std::string emit_cqt_gc(Dtype dt, OutMode mode, const Backend& be) {
  const std::string sc = be.scalar(dt);
  const bool cplx_g = mode == OutMode::Complex;
  std::string src = emit_cplx_helpers(be, dt);
  src += head(be, "orvane_cqtgc",
              be.arg_ptr(true, "cplx", "S", 0) + ", " + be.arg_ptr(false, "cplx", "gc", 1) + ", " +
                  be.arg_ptr(true, cplx_g ? "cplx" : sc, "g", 2) + ", " + be.arg_ptr(true, sc, "br", 3) + ", " +
                  be.arg_ptr(true, sc, "bi", 4) + ", " + be.arg_scalar("I64", "nfl", 5) + ", " +
                  be.arg_scalar("int", "nb", 6) + ", " + be.arg_scalar("int", "rows", 7) + ", " +
                  be.arg_scalar("I64", "nf", 8) + ", " + be.arg_scalar("int", "n_bins", 9) + ", " +
                  be.arg_scalar("int", "row_lo", 10) + ", " + be.arg_scalar(sc, "eps", 11));
  Builder b(dt, be);
  global_index(b, be, "q");
  b.line("if (q >= (I64)rows * nf) return;");
  b.line("I64 k = q / nf, t = q % nf;");
  b.f("I64 batch = $;", be.block_y());
  // g holds all n_bins rows, gc only this octave's, so row_lo offsets the read and not the write.
  // With nf = 100, row_lo = 24 and q = 250, k = 2 and t = 50: batch 0 reads g[2650] and writes
  // gc[250].
  b.line("I64 gi = (batch * n_bins + row_lo + k) * nf + t;");
  b.line("I64 ci = (batch * rows + k) * nf + t;");
  // In complex mode the coefficient itself is the output, so its gradient passes through and the
  // spectra and basis are not read.
  if (cplx_g) {
    b.line("gc[ci] = g[gi];");
    return src + b.str() + "}\n";
  }
  // The coefficient again, in the forward reduction's order.
  b.line("const cplx* Sf = S + (batch * nfl + t) * nb;");
  b.f("const $* wr = br + k * nb;", sc);
  b.f("const $* wi = bi + k * nb;", sc);
  b.f("$ re = ($)0, im = ($)0;", sc, sc, sc);
  b.line("for (int i = 0; i < nb; ++i) {");
  b.line("  re += wr[i] * Sf[i].x - wi[i] * Sf[i].y;");
  b.line("  im += wr[i] * Sf[i].y + wi[i] * Sf[i].x;");
  b.line("}");
  b.f("$ gv = g[gi], s = ($)0;", sc, sc);
  if (mode == OutMode::Magnitude) {
    b.f("$ p = re * re + im * im;", sc);
    b.f("$ y = $;", sc, dt == Dtype::F64 ? std::string("sqrt(p)") : be.sqrtf_("p"));
    // The derivative of the magnitude is (re, im) / y, undefined at zero, where s keeps its 0. For
    // re = 3, im = 4 and gv = 10, s = 2 and the stored gradient is (6, 8).
    b.f("if (y > ($)0) s = gv / y;", sc);
  } else if (mode == OutMode::Power) {
    b.f("s = ($)2 * gv;", sc);
  } else {
    b.f("$ p = re * re + im * im;", sc);
    // 20 / ln 10: the output is 10 log10 of the squared magnitude.
    b.f("s = gv * ($)$ / (p + eps);", sc, 8.685889638065037);
    // A bin of value zero under a positive eps: gradient zero unless NaN
    // (emit_db_zero_bin; eps is an argument here, not a constant).
    b.f("if (eps > ($)0 && re == ($)0 && im == ($)0 && s == s) s = ($)0;", sc, sc, sc, sc);
  }
  b.line("gc[ci] = cmk(s * re, s * im);");
  return src + b.str() + "}\n";
}

std::string emit_cqt_reduce_adj(Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_cplx_helpers(be, dt);
  src += head(be, "orvane_cqtradj",
              be.arg_ptr(true, "cplx", "gc", 0) + ", " + be.arg_ptr(false, "cplx", "gS", 1) + ", " +
                  be.arg_ptr(true, sc, "br", 2) + ", " + be.arg_ptr(true, sc, "bi", 3) + ", " +
                  be.arg_scalar("I64", "nfl", 4) + ", " + be.arg_scalar("int", "nb", 5) + ", " +
                  be.arg_scalar("int", "rows", 6) + ", " + be.arg_scalar("I64", "nf", 7));
  Builder b(dt, be);
  global_index(b, be, "q");
  b.line("if (q >= nf * nb) return;");
  b.line("I64 t = q / nb, i = q % nb;");
  b.f("I64 batch = $;", be.block_y());
  b.f("$ ar = ($)0, ai = ($)0;", sc, sc, sc);
  b.line("for (int k = 0; k < rows; ++k) {");
  b.f("  $ wr = br[(I64)k * nb + i], wi = bi[(I64)k * nb + i];", sc);
  b.line("  cplx c = gc[(batch * rows + k) * nf + t];");
  // Multiplies by the conjugate of the basis value, (wr - i wi)(c.x + i c.y), which transposes the
  // map that formed re and im.
  b.line("  ar += wr * c.x + wi * c.y;");
  b.line("  ai += wr * c.y - wi * c.x;");
  b.line("}");
  b.line("gS[(batch * nfl + t) * nb + i] = cmk(ar, ai);");
  return src + b.str() + "}\n";
}

std::string emit_hbdec_adj(Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_dialect_defs(be);
  src += head(be, "orvane_hbadj",
              be.arg_ptr(true, sc, "gout", 0) + ", " + be.arg_ptr(false, sc, "gin", 1) + ", " +
                  be.arg_ptr(true, sc, "taps", 2) + ", " + be.arg_scalar("I64", "n", 3) + ", " +
                  be.arg_scalar("I64", "on", 4));
  Builder b(dt, be);
  global_index(b, be, "i");
  b.line("if (i >= n) return;");
  b.f("I64 row = $;", be.block_y());
  b.f("const $* gb = gout + row * on;", sc);
  b.f("$ acc = ($)0;", sc, sc);
  // The centre tap reaches only even samples, the odd taps only odd ones.
  b.line("if (!(i & 1) && (i >> 1) < on) acc = taps[32] * gb[i >> 1];");
  b.line("for (int t = 1; t < 65; t += 2) {");
  // Forward sample j reads x[2j + t - 32], so i is reached when 2j = i + 32 - t. For i = 5, t = 1
  // gives j = 18, t = 37 gives j = 0, and t = 39 falls below zero.
  b.line("  I64 num = i + 32 - t;");
  b.line("  if (num >= 0 && !(num & 1) && (num >> 1) < on) acc += taps[t] * gb[num >> 1];");
  b.line("}");
  b.line("gin[row * n + i] = acc;");
  return src + b.str() + "}\n";
}

std::string emit_cqt_add_slice(Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_dialect_defs(be);
  src += head(be, "orvane_cqtaddsl",
              be.arg_ptr(true, sc, "gx", 0) + ", " + be.arg_ptr(false, sc, "glev", 1) + ", " +
                  be.arg_scalar("I64", "plen", 2) + ", " + be.arg_scalar("int", "pad", 3) + ", " +
                  be.arg_scalar("I64", "n", 4));
  Builder b(dt, be);
  global_index(b, be, "j");
  b.line("if (j >= n) return;");
  b.f("I64 row = $;", be.block_y());
  // Adds rather than assigns, so glev must already hold a gradient or zeros. What falls on the
  // padding is dropped, since the padding is constant.
  b.line("glev[row * n + j] += gx[row * plen + pad + j];");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
