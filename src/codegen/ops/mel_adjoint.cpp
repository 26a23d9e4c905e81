/*
 * Generates kernel source that carries a gradient on mel bands back towards the signal. The fused
 * kernel takes one frame per block: it recomputes the spectrum into Xs, turns band gradients into
 * coefficients, gathers them per bin through the bank stored by bin, and transforms the conjugated
 * result before the windowed write-back. The staged pair performs the middle of that path in two
 * launches with coef in device memory, so the coefficient kernel must have filled a row before the
 * pack kernel reads it. Both routes share the small emitters below, whose generated text
 * communicates through the fixed local names k, gp, c and cnan.
 */
#include "codegen/ops/mel_adjoint.h"

#include <sstream>
#include <vector>

#include "codegen/builder.h"
#include "codegen/fft/stockham.h"
#include "codegen/ops/stft_adjoint.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

std::string def(const char* name, long long v) {
  return std::string("#define ") + name + " " + std::to_string(v) + "\n";
}

// Magnitude (mel_pow 1) or power of the complex value v.
std::string bin_value(Dtype dt, const Backend& be, int mel_pow, const std::string& v) {
  // The outer parentheses let sqrt be prefixed as a call and make the (float) cast cover the whole
  // sum rather than its first factor. The text of v is pasted four times, so pass a plain variable
  // name.
  const std::string p = "(" + v + ".x*" + v + ".x + " + v + ".y*" + v + ".y)";
  if (mel_pow != 1) return p;
  return dt == Dtype::F64 ? "sqrt" + p : be.sqrtf_("(float)" + p);
}

// Per-bin gradient of the magnitudes or powers: every band of bin k.
void emit_bin_gradient(Builder& b, const std::string& sc, const std::string& coef) {
  b.f("$ gp = ($)0;", sc, sc);
  // With bin_off[k] = 5 and bin_off[k + 1] = 7, entries 5 and 6 are summed; equal offsets mean
  // that no band touches the bin and gp stays 0.
  b.f("for (int j = bin_off[k]; j < bin_off[k + 1]; ++j) gp += bin_w[j] * $[bin_band[j]];", coef);
}

// emit_bin_gradient, noting in cnan whether a band's coefficient is NaN:
// the overflowed coefficients of a zero bin's bands can sum to NaN
// (inf - inf) where no gradient was NaN.
void emit_bin_gradient_nan(Builder& b, const std::string& sc, const std::string& coef) {
  b.f("$ gp = ($)0;", sc, sc);
  b.line("bool cnan = false;");
  b.line("for (int j = bin_off[k]; j < bin_off[k + 1]; ++j) {");
  b.f("  $ cj = $[bin_band[j]];", sc, coef);
  b.line("  gp += bin_w[j] * cj;");
  // Only NaN differs from itself, so an infinite coefficient leaves the flag clear. Once set, it
  // stays set for the rest of the bin.
  b.line("  cnan = cnan || cj != cj;");
  b.line("}");
}

// c of the chain rule from gp and the bin value X.
void emit_bin_factor(Builder& b, Dtype dt, const Backend& be, const std::string& sc, int mel_pow,
                     const std::string& X) {
  b.f("$ c;", sc);
  if (mel_pow == 1) {
    b.f("$ mag = ($)$;", sc, sc, bin_value(dt, be, 1, X));
    // The derivative of |X| is X / |X|; the division happens here and callers multiply by X. For X
    // = (3, 4) and gp = 6, mag is 5 and c is 1.2, giving (3.6, 4.8). The floor avoids 0/0 at a
    // zero bin.
    b.f("c = (mag > ($)1e-12) ? gp / mag : ($)0;", sc, sc);
  } else {
    b.f("c = ($)2 * gp;", sc);
  }
}

}  // namespace

std::int64_t mel_adjoint_shared_bytes(int n_fft, int n_mels, Dtype dt) {
  // Coefficients are real, hence half a complex value per band. The order and sizes must match the
  // Xs and coef pointers set up in emit_mel_adjoint, or the last bands would run past the
  // allocation.
  return adjoint_shared_bytes(n_fft, dt, n_fft / 2 + 1) + static_cast<std::int64_t>(n_mels) * (cbytes_of(dt) / 2);
}

std::string emit_mel_adjoint(const Spec& s, const Backend& be) {
  const int n = s.n_fft, tpf = adjoint_tpf(n);
  const std::vector<int> sched = factorize(n);
  const Dtype dt = s.dtype;
  const std::string sc = be.scalar(dt);
  const bool db = s.out_mode == OutMode::DB;
  std::ostringstream o;
  o << be.headers(dt) << emit_cplx_helpers(be, dt) << emit_refl_macro(s.pad) << def("NB", n / 2 + 1)
    << def("NMELS", s.n_mels) << def("TPF", tpf) << def("HOP", s.hop) << emit_eps_define(s.eps) << shp_def();
  o << be.kernel_prefix() << be.launch_bounds(tpf) << " mel_adjoint(" << be.arg_ptr(true, sc, "gM", 0) << ", "
    << be.arg_ptr(true, sc, "y", 1) << ", " << be.arg_ptr(false, sc, "graw", 2) << ", "
    << be.arg_ptr(true, sc, "win", 3) << ", " << be.arg_ptr(true, "int", "fb_lo", 4) << ", "
    << be.arg_ptr(true, "int", "fb_off", 5) << ", " << be.arg_ptr(true, sc, "fb_w", 6) << ", "
    << be.arg_ptr(true, "int", "bin_off", 7) << ", " << be.arg_ptr(true, "int", "bin_band", 8) << ", "
    << be.arg_ptr(true, sc, "bin_w", 9) << ", " << be.arg_ptr(true, "cplx", "twg", 10) << ", "
    << be.arg_scalar("int", "NF", 11) << ", " << be.arg_scalar("int", "SIG_LEN", 12) << ", "
    << be.arg_scalar("I64", "out_len", 13) << ", " << be.arg_scalar("I64", "sb", 14) << ", "
    << be.arg_scalar("I64", "sk", 15) << ", " << be.arg_scalar("I64", "st", 16)
    << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
  Builder b(dt, be);
  register_f64_luts(b, dt, 2 * n, "twg", sched);
  emit_frame_ids(b);
  b.line("TG cplx* bufA = sh_all;");
  // Bins and coefficients lie behind the whole (padded) transform row and
  // its Rader scratch.
  b.f("TG cplx* Xs = sh_all + $;", adjoint_extra_offset(n));
  // The coefficients start right after the NB complex bins and reuse the same shared array as
  // scalars.
  b.f("TG $* coef = (TG $*)(Xs + NB);", sc, sc);
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", sc);
  // The bins are copied to Xs and a barrier follows, so each thread may read the whole spectrum
  // below, and bufA is free to be overwritten by the second transform.
  emit_recompute_spectrum(b, s, sched, tpf);
  b.f("const DEV $* gb = gM + (I64)batch*sb + (I64)frame*st;", sc);
  b.range("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
    b.f("$ g = gb[(I64)$*sk];", sc, m);
    if (db) {
      // A band's weights cover consecutive bins: lo = 3 and len = 4 pair fb_w[off] to fb_w[off +
      // 3] with bins 3 to 6.
      b.f("int off = fb_off[$], len = fb_off[$ + 1] - off, lo = fb_lo[$];", m, m, m);
      b.f("$ acc = ($)0;", sc, sc);
      b.line("for (int i = 0; i < len; ++i) {");
      b.line("  cplx X = Xs[lo + i];");
      b.f("  acc += fb_w[off + i] * ($)$;", sc, bin_value(dt, be, s.mel_pow, "X"));
      b.line("}");
      // 10 / ln 10: the output is 10 log10 of the band sum.
      b.f("coef[$] = ($)$ * g / (acc + ($)EPS);", m, sc, 4.342944819032518, sc);
    } else {
      b.f("coef[$] = g;", m);
    }
  });
  // A bin's bands were generally computed by other threads, so all coefficients must be written
  // before the gather starts.
  b.barrier();
  b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    b.f("if ($ < NB) {", k);
    b.f("cplx X = Xs[$];", k);
    // With a positive eps, a silent band's coefficient is about 4.34 * g / EPS and can overflow to
    // infinity; infinity times a zero bin would then put NaN into the whole frame. The plain
    // output has no such division.
    const bool zero_bins = db && eps_positive(s.eps, dt);
    if (zero_bins)
      emit_bin_gradient_nan(b, sc, "coef");
    else
      emit_bin_gradient(b, sc, "coef");
    emit_bin_factor(b, dt, be, sc, s.mel_pow, "X");
    if (zero_bins) b.line(emit_db_zero_bin("X", "c", sc, "cnan"));
    // Conjugating lets the forward passes serve as the unnormalised inverse: the result is only
    // conjugated, and the write-back uses just its real part.
    b.f("bufA[SHP($)] = cmk(c*X.x, -(c*X.y));", k);
    b.line("} else {");
    // The gradient is one-sided, so the upper half is filled with zeros and no mirrored bins are
    // added.
    b.f("bufA[SHP($)] = cmk(($)0, ($)0);", k, sc, sc);
    b.line("}");
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, tpf, false);
  emit_adjoint_writeback(b, s, fin, "j");
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_mel_adjoint_coef(int n_mels, int nb, int tpf, Dtype dt, const Backend& be, bool db, int mel_pow,
                                  double eps) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_cplx_helpers(be, dt) + def("NMELS", n_mels) + def("NB", nb) + def("TPF", tpf);
  // EPS appears only in the decibel branch, so the plain kernel does without the define.
  if (db) src += emit_eps_define(eps);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_meladjcoef(" + be.arg_ptr(true, sc, "gM", 0) +
         ", " + be.arg_ptr(true, "cplx", "X", 1) + ", " + be.arg_ptr(true, "int", "fb_lo", 2) + ", " +
         be.arg_ptr(true, "int", "fb_off", 3) + ", " + be.arg_ptr(true, sc, "fb_w", 4) + ", " +
         be.arg_ptr(false, sc, "coef", 5) + ", " + be.arg_scalar("int", "NF", 6) + ", " +
         be.arg_scalar("I64", "sb", 7) + ", " + be.arg_scalar("I64", "sk", 8) + ", " + be.arg_scalar("I64", "st", 9) +
         ", " + be.arg_scalar("I64", "row0", 10) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  // Blocks along x split the bands and blocks along y the rows. With 80 bands and TPF = 32, three
  // blocks reach m = 95, and the next line drops 80 to 95.
  b.f("int m = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.line("if (m >= NMELS) return;");
  b.f("I64 row = row0 + $;", be.block_y());
  // Rows count frames within batches: with NF = 100, row 250 is batch 2, frame 50. gM is addressed
  // through strides, while X and coef are dense by row.
  b.line("I64 bt = row / NF, t = row % NF;");
  b.f("$ g = gM[bt * sb + (I64)m * sk + t * st];", sc);
  if (db) {
    b.line("const cplx* Xr = X + row * NB;");
    b.line("int off = fb_off[m], len = fb_off[m + 1] - off, lo = fb_lo[m];");
    b.f("$ acc = ($)0;", sc, sc);
    b.line("for (int i = 0; i < len; ++i) {");
    b.line("  cplx Xc = Xr[lo + i];");
    b.f("  acc += fb_w[off + i] * ($)$;", sc, bin_value(dt, be, mel_pow, "Xc"));
    b.line("}");
    // 10 / ln 10: the output is 10 log10 of the band sum.
    b.f("coef[row * NMELS + m] = ($)$ * g / (acc + ($)EPS);", sc, 4.342944819032518, sc);
  } else {
    b.line("coef[row * NMELS + m] = g;");
  }
  return src + b.str() + "}\n";
}

std::string emit_mel_adjoint_pack(int n, int n_mels, int nb, int tpf, Dtype dt, const Backend& be, int mel_pow,
                                  bool conjugate, bool zero_bins) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_cplx_helpers(be, dt) + def("NB", nb) + def("NMELS", n_mels) + def("TPF", tpf);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_meladjpack(" + be.arg_ptr(true, "cplx", "X", 0) +
         ", " + be.arg_ptr(true, sc, "coef", 1) + ", " + be.arg_ptr(true, "int", "bin_off", 2) + ", " +
         be.arg_ptr(true, "int", "bin_band", 3) + ", " + be.arg_ptr(true, sc, "bin_w", 4) + ", " +
         be.arg_ptr(false, "cplx", "bufA", 5) + ", " + be.arg_scalar("I64", "row0", 6) + be.kernel_builtins() +
         ") {\n";
  Builder b(dt, be);
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k >= $) return;", n);
  b.f("I64 row = row0 + $;", be.block_y());
  b.f("cplx* out = bufA + row * $;", n);
  // This must return before X is read, because a row of X holds just NB bins and index k would
  // fall into the next row. When n equals NB the branch is never taken.
  b.line("if (k >= NB) {");
  b.f("  out[k] = cmk(($)0, ($)0);", sc, sc);
  b.line("  return;");
  b.line("}");
  b.line("cplx Xk = X[row * NB + k];");
  b.line("const " + sc + "* cr = coef + row * NMELS;");
  // Every band of the bin, whatever the bank's overlap.
  if (zero_bins)
    emit_bin_gradient_nan(b, sc, "cr");
  else
    emit_bin_gradient(b, sc, "cr");
  emit_bin_factor(b, dt, be, sc, mel_pow, "Xk");
  if (zero_bins) b.line(emit_db_zero_bin("Xk", "c", sc, "cnan"));
  // Both forms carry the same gradient; only the sign of the imaginary part depends on whether a
  // forward transform consumes the row directly.
  b.line(conjugate ? "out[k] = cmk(c * Xk.x, -(c * Xk.y));" : "out[k] = cmk(c * Xk.x, c * Xk.y);");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
