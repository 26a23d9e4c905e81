/*
 * Generates the kernels that take a gradient on STFT output back to the signal, plus the stages
 * that the mel adjoint reuses. A per-frame kernel loads the conjugated one-sided gradient into
 * bufA, runs forward Stockham passes and windows the real part into graw. The mode variant first
 * recomputes the spectrum from y, since its chain rule needs the bin values. The crop kernel runs
 * once all frames are in graw and must be built with the same deterministic setting, which decides
 * whether graw holds one slot per frame or one overlap-added row per batch.
 */
#include "codegen/ops/stft_adjoint.h"

#include <algorithm>
#include <sstream>

#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

// A length of 16 still gets 32 threads, half of them idle in the strided loops; 100 gets 100, and
// 2048 gets 256 threads with 8 elements each.
int adjoint_tpf(int n_fft) { return std::min(std::max(n_fft, 32), 256); }

int adjoint_extra_offset(int n_fft) { return mixed_row_layout(n_fft).stride; }

std::int64_t adjoint_shared_bytes(int n_fft, Dtype dt, int extra) {
  // Widened before the addition and the multiplication, so the byte count is formed in 64 bits.
  return (static_cast<std::int64_t>(adjoint_extra_offset(n_fft)) + extra) * cbytes_of(dt);
}

void emit_adjoint_writeback(Builder& b, const Spec& s, const std::string& buf, const char* iv) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  // Separate slots need no atomics and leave the summing to the crop kernel: with NF = 10 and
  // n_fft = 400, batch 1, frame 3 starts at 13 * 400 = 5200. On the shared grid, frames of other
  // blocks overlap; with a hop of 100, element 300 receives frames 0 to 3. The atomic form adds to
  // whatever graw already holds.
  if (s.deterministic)
    b.f("I64 ob = ((I64)batch*NF + frame) * $;", s.n_fft);
  else
    b.line("I64 ob = (I64)batch*out_len + (I64)frame*HOP;");
  b.range(iv, "tid", std::to_string(s.n_fft), "TPF", [&](const std::string& j) {
    const std::string v = buf + "[SHP(" + j + ")].x * " + window_expr(s, be, sc, j);
    if (s.deterministic)
      b.f("graw[ob + $] = $;", j, v);
    else
      b.line(be.atomic_add("graw[ob + " + j + "]", v));
  });
}

std::string emit_recompute_spectrum(Builder& b, const Spec& s, const std::vector<int>& sched, int tpf) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  b.range("j", "tid", std::to_string(s.n_fft), "TPF", [&](const std::string& j) {
    // The window is applied here and again in the write-back, because the adjoint of windowing is
    // the same multiplication.
    b.f("bufA[SHP($)] = cmk(yb[refl(frame*HOP + $)] * $, ($)0);", j, j, window_expr(s, be, sc, j), sc);
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", s.n_fft, sched, tpf, false);
  // The copy is needed because callers refill bufA with the gradient. SHP applies to the transform
  // row only; Xs is indexed without padding.
  b.range("k", "tid", "NB", "TPF", [&](const std::string& k) { b.f("Xs[$] = $[SHP($)];", k, fin, k); });
  b.barrier();
  return fin;
}

namespace {

// Headers, helpers, the NB/TPF/HOP defines and SHP (the refl macro before
// them when `refl` is set).
void frame_prelude(std::ostringstream& o, const Spec& s, const Backend& be, int tpf, bool refl) {
  o << be.headers(s.dtype) << emit_cplx_helpers(be, s.dtype);
  if (refl) o << emit_refl_macro(s.pad);
  o << "#define NB " << s.n_fft / 2 + 1 << "\n#define TPF " << tpf << "\n#define HOP " << s.hop << "\n";
}

}  // namespace

std::string emit_stft_adjoint(const Spec& s, const Backend& be) {
  const int n = s.n_fft, tpf = adjoint_tpf(n);
  const std::vector<int> sched = factorize(n);
  const std::string sc = be.scalar(s.dtype);
  std::ostringstream o;
  frame_prelude(o, s, be, tpf, false);
  o << shp_def();
  o << be.kernel_prefix() << be.launch_bounds(tpf) << " stft_adjoint(" << be.arg_ptr(true, "cplx", "gX", 0) << ", "
    << be.arg_ptr(false, sc, "graw", 1) << ", " << be.arg_ptr(true, sc, "win", 2) << ", "
    << be.arg_ptr(true, "cplx", "twg", 3) << ", " << be.arg_scalar("int", "NF", 4) << ", "
    << be.arg_scalar("I64", "out_len", 5) << ", " << be.arg_scalar("I64", "sb", 6) << ", "
    << be.arg_scalar("I64", "sk", 7) << ", " << be.arg_scalar("I64", "st", 8)
    << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
  Builder b(s.dtype, be);
  register_f64_luts(b, s.dtype, 2 * n, "twg", sched);
  emit_frame_ids(b);
  b.line("TG cplx* bufA = sh_all;");
  b.line("const DEV cplx* gb = gX + (I64)batch*sb + (I64)frame*st;");
  b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    // The condition also guards the read: gb has no bins from NB upwards.
    b.f("cplx gk = ($ < NB) ? gb[(I64)$*sk] : cmk(($)0, ($)0);", k, k, sc, sc);
    // The forward transform of the conjugate equals the conjugate of the unnormalised inverse, so
    // its real part is the wanted one. For n = 4 with only bin 1 set to i, element 1 becomes -i *
    // -i = -1, the same as Re(i * i) from the inverse.
    b.f("bufA[SHP($)] = cmk(gk.x, -gk.y);", k);
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, tpf, false);
  emit_adjoint_writeback(b, s, fin, "k");
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_stft_adjoint_mode(const Spec& s, const Backend& be) {
  const int n = s.n_fft, tpf = adjoint_tpf(n);
  const std::vector<int> sched = factorize(n);
  const std::string sc = be.scalar(s.dtype);
  std::ostringstream o;
  frame_prelude(o, s, be, tpf, true);
  o << emit_eps_define(s.eps) << shp_def();
  o << be.kernel_prefix() << be.launch_bounds(tpf) << " stft_adjoint_mode(" << be.arg_ptr(true, sc, "gS", 0) << ", "
    << be.arg_ptr(true, sc, "y", 1) << ", " << be.arg_ptr(false, sc, "graw", 2) << ", "
    << be.arg_ptr(true, sc, "win", 3) << ", " << be.arg_ptr(true, "cplx", "twg", 4) << ", "
    << be.arg_scalar("int", "NF", 5) << ", " << be.arg_scalar("int", "SIG_LEN", 6) << ", "
    << be.arg_scalar("I64", "out_len", 7) << ", " << be.arg_scalar("I64", "sb", 8) << ", "
    << be.arg_scalar("I64", "sk", 9) << ", " << be.arg_scalar("I64", "st", 10)
    << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
  Builder b(s.dtype, be);
  register_f64_luts(b, s.dtype, 2 * n, "twg", sched);
  emit_frame_ids(b);
  b.line("TG cplx* bufA = sh_all;");
  // The spectrum area lies behind the whole padded transform row and its
  // Rader scratch.
  b.f("TG cplx* Xs = sh_all + $;", adjoint_extra_offset(n));
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", sc);
  emit_recompute_spectrum(b, s, sched, tpf);
  b.f("const DEV $* gb = gS + (I64)batch*sb + (I64)frame*st;", sc);
  b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    b.f("if ($ < NB) {", k);
    b.f("$ gk = gb[(I64)$*sk];", sc, k);
    b.f("cplx X = Xs[$];", k);
    b.f("$ pw = X.x*X.x + X.y*X.y;", sc);
    // Each branch picks c so that c * X is the bin's gradient. For X = (3, 4) and gk = 1, power
    // gives c = 2, magnitude 1/5 = 0.2, and decibels with a negligible EPS about 8.686/25 = 0.347.
    if (s.out_mode == OutMode::Power) {
      b.f("$ c = ($)2*gk;", sc, sc);
    } else if (s.out_mode == OutMode::Magnitude) {
      b.f("$ mag = $;", sc, s.dtype == Dtype::F64 ? std::string("sqrt(pw)") : be.sqrtf_("(float)pw"));
      // One floor on every route: no gradient through a vanishing bin.
      b.f("$ c = (mag > ($)1e-12) ? gk/mag : ($)0;", sc, sc, sc);
    } else {
      b.f("$ c = ($)$ * gk / (pw + ($)EPS);", sc, sc, Builder::fmt(kDbChain), sc);
      // For a zero bin, pw + EPS is just EPS, so c can overflow to infinity and c * X would become
      // NaN. With no positive eps the rule is not emitted.
      if (eps_positive(s.eps, s.dtype)) b.line(emit_db_zero_bin("X", "c", sc));
    }
    b.f("bufA[SHP($)] = cmk(c*X.x, -(c*X.y));", k);
    b.line("}");
    b.f("if ($ >= NB) bufA[SHP($)] = cmk(($)0,($)0);", k, k, sc, sc);
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, tpf, false);
  emit_adjoint_writeback(b, s, fin, "j");
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_stft_adjoint_crop(const Spec& s, const Backend& be) {
  const std::string sc = be.scalar(s.dtype);
  std::string src = be.headers(s.dtype) + emit_dialect_defs(be);
  src += be.kernel_prefix() + " stft_adjoint_crop(" + be.arg_ptr(true, sc, "graw", 0) + ", " +
         be.arg_ptr(false, sc, "gx", 1) + ", " + be.arg_scalar("int", "L", 2) + ", " + be.arg_scalar("int", "PAD", 3) +
         ", " + be.arg_scalar("int", "NF", 4) + ", " + be.arg_scalar("I64", "out_len", 5) + be.kernel_builtins() +
         ") {\n";
  Builder b(s.dtype, be);
  b.f("I64 j = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
  b.f("int batch = $;", be.block_y());
  // The last block along x can reach past the signal, and its surplus threads must not write.
  b.line("if (j >= L) return;");
  b.f("$ acc = ($)0;", sc, sc);
  // Padded-grid position of the right-hand mirror of sample j. With L = 10 and PAD = 4, j = 8 maps
  // to 14, the first element after the signal. The last sample, j = 9, maps to 13, which is its
  // own position, so the later test rp >= PAD + L keeps it from counting twice.
  b.line("I64 rp = (I64)2*L - 2 + PAD - j;");
  if (!s.deterministic) {
    b.line("I64 base = (I64)batch*out_len;");
    // The frames may end before the signal does, and samples beyond the grid keep a zero gradient.
    b.line("if (PAD + j < out_len) acc = graw[base + PAD + j];");
    // Sample 0 is the mirror axis and has no left image, hence j >= 1.
    b.line("if (j >= 1 && j <= PAD) acc += graw[base + PAD - j];");
    b.line("if (rp >= PAD + L && rp < out_len) acc += graw[base + rp];");
  } else {
    // Sums the frame slots that cover grid position e, in rising frame order, so the rounding does
    // not depend on thread timing. The braces allow the text to be emitted several times in one
    // kernel.
    auto pos = [&](const std::string& e) {
      b.f("{ I64 pp = $;", e);
      // This is (pp - (n_fft - 1)) / hop rounded up. With n_fft = 400, hop = 100 and pp = 450 it
      // gives 150 / 100 = 1, and t1 is 4, so frames 1 to 4 contribute. Near the start the
      // numerator can be negative, hence the clamp to 0.
      b.f("int t0 = (int)((pp - $ + $) / $); if (t0 < 0) t0 = 0;", s.n_fft - 1, s.hop - 1, s.hop);
      b.f("I64 t1l = pp / $; int t1 = (int)(t1l < (I64)NF - 1 ? t1l : (I64)NF - 1);", s.hop);
      b.f("for (int t = t0; t <= t1; ++t) acc += graw[((I64)batch*NF + t)*$ + (pp - (I64)t*$)];", s.n_fft, s.hop);
      b.line("}");
    };
    // No bound check against out_len is needed here: past the last frame t0 exceeds t1 and the
    // loop is empty.
    pos("PAD + j");
    b.line("if (j >= 1 && j <= PAD) {");
    pos("PAD - j");
    b.line("}");
    b.line("if (rp >= PAD + L && rp < out_len) {");
    pos("rp");
    b.line("}");
  }
  // One thread gathers every contribution to sample j, so a plain store is enough.
  b.line("gx[(I64)batch*L + j] = acc;");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
