/*
 * Builds a single kernel that goes from signal to mel bands without storing the spectrum in global
 * memory. Each block transforms its frames in shared memory, writes the power or magnitude of
 * their bins to a second shared area, waits, and then sums that area into bands with a compressed
 * filter bank. Power-of-two lengths can hold several frames per block, other lengths one. The
 * shared layout is computed both in mel_shared_bytes and in the emitters, so the two must change
 * together.
 */
#include "codegen/ops/mel.h"

#include <vector>

#include "codegen/epilogue.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/pow2.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/stft.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

int scalar_bytes(Dtype d) { return cbytes_of(d) / 2; }

std::string acc_t(const Spec& s, const Backend& be) { return be.scalar(mel_acc_dtype(s)); }

}  // namespace

// Half transforms still accumulate in float: a half value of 256 squares to 65536, beyond the
// largest finite half, 65504.
Dtype mel_acc_dtype(const Spec& s) { return s.dtype == Dtype::F64 ? Dtype::F64 : Dtype::F32; }

std::int64_t mel_shared_bytes(const Spec& s) {
  const std::int64_t cb = cbytes_of(s.dtype), pb = scalar_bytes(mel_acc_dtype(s)), nb = s.nb();
  // This test uses s.core, while emit_mel_any looks at n_fft. The two have to agree, or the size
  // would describe the other kernel's layout.
  if (s.core == Core::Mixed)
    return cb * mixed_row_layout(s.fft_len()).stride + nb * pb;
  const std::int64_t f = s.fpb;
  // Twiddles come first, then the padded frames, then the powers. In float with no shared
  // twiddles, two frames of 256 padded values and 257 bins take 8 * 512 + 2 * 257 * 4 = 6152
  // bytes.
  return cb * (s.twn_shared() + f * s.padded_frame()) + f * nb * pb;
}

// The emitters for both transform families use this one list, so a caller can bind the same
// arguments in the same slots for either. The filter weights have the type of the input signal,
// not of the transform.
std::string mel_kernel_args(const Backend& be, const std::string& sc, const std::string& in_sc,
                            const std::string& osc) {
  return be.arg_ptr(true, in_sc, "y", 0) + ", " + be.arg_ptr(false, osc, "mel", 1) + ", " +
         be.arg_ptr(true, "cplx", "tw", 2) + ", " + be.arg_ptr(true, sc, "win", 3) + ", " +
         be.arg_ptr(true, "int", "fb_lo", 4) + ", " + be.arg_ptr(true, "int", "fb_off", 5) + ", " +
         be.arg_ptr(true, in_sc, "fb_w", 6) + ", " + be.arg_scalar("int", "NFRAMES", 7) + ", " +
         be.arg_scalar("int", "SIG_LEN", 8);
}

void emit_mel_power(Builder& b, const Spec& s, const std::string& dst, const std::string& re, const std::string& im) {
  const std::string pt = acc_t(s, b.be());
  std::string pw = "xr*xr + xi*xi";
  if (s.mel_pow == 1)
    pw = mel_acc_dtype(s) == Dtype::F64 ? "sqrt(xr*xr + xi*xi)" : b.be().sqrtf_("(float)(xr*xr + xi*xi)");
  // The parts are converted before they are squared, so the product is formed in the wider type.
  // The braces keep xr and xi local, which lets the statement be emitted more than once in a
  // scope.
  b.f("{ $ xr = ($)($), xi = ($)($); $ = $; }", pt, pt, re, pt, im, dst, pw);
}

void emit_mel_nyquist(Builder& b, const Spec& s, int N, const std::string& ny) {
  const std::string pt = acc_t(s, b.be());
  // The Nyquist bin is real and the last one, at index N, so a single thread stores it. Its
  // magnitude is just the absolute value. The target name powb is fixed, so callers must declare
  // it.
  if (s.mel_pow == 1)
    b.f("if (tid == 0) { $ nv = ($)($); powb[$] = (nv < ($)0) ? -nv : nv; }", pt, pt, ny, N, pt);
  else
    b.f("if (tid == 0) { $ nv = ($)($); powb[$] = nv*nv; }", pt, pt, ny, N);
}

void emit_mel_reduce(Builder& b, const Spec& s, const std::string& powb, const std::string& mb) {
  const Backend& be = b.be();
  const Dtype ad = mel_acc_dtype(s);
  const std::string pt = be.scalar(ad);
  const std::string fw = be.scalar(s.in_dtype) == pt ? "" : "(" + pt + ")";
  b.range("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
    b.f("int off = fb_off[$], len = fb_off[$+1] - off, lo = fb_lo[$];", m, m, m);
    b.f("$ acc = ($)0;", pt, pt);
    // A band of length zero skips the loop and keeps acc at 0. The weights of band m start at off
    // and meet the bins from lo upwards.
    b.f("for (int i = 0; i < len; ++i) acc += $fb_w[off+i] * $[lo+i];", fw, powb);
    std::string v = "acc";
    // The root here is taken of the band sum and is separate from mel_pow, which selects what is
    // summed. Modes other than magnitude and dB write the sum itself.
    if (s.out_mode == OutMode::Magnitude)
      v = ad == Dtype::F64 ? "sqrt((double)acc)" : be.sqrtf_("(float)acc");
    else if (s.out_mode == OutMode::DB)
      v = ad == Dtype::F64 ? "((double)10*log10((double)acc + (double)EPS))"
                           : "((float)10*" + be.log10f_("(float)acc + (float)EPS") + ")";
    b.f("mel[$ + $] = $;", mb, m, be.pack_real(s.out_dtype, v));
  });
}

std::string emit_mel(const Spec& s, const Backend& be) {
  const std::string sc = be.scalar(s.dtype), in_sc = be.scalar(s.in_dtype), osc = be.scalar(s.out_dtype);
  const std::string pt = acc_t(s, be);
  const int S = s.padded_frame(), N = s.N();
  std::string src = emit_prelude(s, be);
  src += "#define NB " + std::to_string(s.nb()) + "\n#define NMELS " + std::to_string(s.n_mels) + "\n#define F " +
         std::to_string(s.fpb) + "\n#define TPF " + std::to_string(s.tpf) + "\n" + emit_eps_define(s.eps) +
         "#define TWN " + std::to_string(s.twn_shared()) + "\n" + shp_pow2_def();
  src += be.kernel_prefix() + be.launch_bounds(s.block()) + " orvane_mel(" + mel_kernel_args(be, sc, in_sc, osc) +
         be.kernel_extra_params("cplx", "sh_all") + ") {\n";
  src += "  " + be.shared_body("cplx", "sh_all") + "\n";
  Builder b(s.dtype, be);
  // The power area starts after the twiddles and all F frames, counted in complex values, and only
  // then is the pointer cast to the real type. Each frame of the block owns NB entries of it.
  b.f("TG $* pow_all = (TG $*)(sh_all + TWN + (long)F * $);", pt, pt, S);
  emit_fpb_frame_ids(b);
  b.f("TG cplx* sh = sh_all + TWN + (long)f_local * $;", S);
  b.f("TG $* powb = pow_all + (long)f_local * NB;", pt);
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", in_sc);
  emit_pow2_frame_fft(b, s);
  // Surplus frames are skipped by a condition, not a return, because their threads must still
  // reach the barrier below.
  b.if_("frame < NFRAMES", [&] {
    emit_recombine_bins(
        b, s, "sh",
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_mel_power(b, s, "powb[" + k + "]", re, im);
        },
        [&](const std::string& ny) { emit_mel_nyquist(b, s, N, ny); });
  });
  // A band adds up bins that different threads stored, so all powers have to be in place before
  // the reduction.
  b.barrier();
  b.if_("frame < NFRAMES", [&] {
    b.line("I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;");
    emit_mel_reduce(b, s, "powb", "mb");
  });
  return src + b.str() + "}\n";
}

void mixed_mel_prologue(std::ostringstream& o, const Spec& s, const Backend& be) {
  const bool half = s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16 || s.out_dtype == Dtype::F16;
  o << be.headers(half ? Dtype::F16 : s.dtype) << emit_cplx_helpers(be, s.dtype) << emit_refl_macro(s.pad);
  o << "#define NB " << s.nb() << "\n#define NMELS " << s.n_mels << "\n#define TPF " << s.tpf << "\n"
    << emit_eps_define(s.eps) << shp_def();
  o << be.kernel_prefix() << be.launch_bounds(s.tpf) << " orvane_mel("
    << mel_kernel_args(be, be.scalar(s.dtype), be.scalar(s.in_dtype), be.scalar(s.out_dtype))
    << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
}

std::string emit_mixed_mel(const Spec& s, const Backend& be) {
  // Odd lengths cannot use the half-length transform set up below.
  if (s.odd_frames) return emit_mixed_mel_odd(s, be);
  const int N = s.n_fft / 2;
  const std::vector<int> sched = factorize(N);
  const std::string pt = acc_t(s, be);
  std::ostringstream o;
  mixed_mel_prologue(o, s, be);
  Builder b(s.dtype, be);
  // The power row follows the transform's row of the shared layout.
  b.f("TG $* powb = (TG $*)(sh_all + $);", pt, pt, mixed_row_layout(N).stride);
  const std::string fin = emit_mixed_frame_fft_even(b, s, N, sched);
  b.if_("frame < NFRAMES", [&] {
    emit_recombine_bins(
        b, s, fin,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_mel_power(b, s, "powb[" + k + "]", re, im);
        },
        [&](const std::string& ny) { emit_mel_nyquist(b, s, N, ny); });
  });
  // Stands between the two conditions so that the whole block passes it, including blocks whose
  // frame is out of range.
  b.barrier();
  b.if_("frame < NFRAMES", [&] {
    b.line("I64 mb = ((I64)batch*NFRAMES + frame) * NMELS;");
    emit_mel_reduce(b, s, "powb", "mb");
  });
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_mixed_mel_odd(const Spec& s, const Backend& be) {
  const int n = s.n_fft;
  const std::vector<int> sched = factorize(n);
  const std::string pt = acc_t(s, be);
  std::ostringstream o;
  mixed_mel_prologue(o, s, be);
  Builder b(s.dtype, be);
  b.f("TG $* powA = (TG $*)(sh_all + $);", pt, pt, mixed_row_layout(n).stride);
  // The callback reads the bin from axr and axi, names the called emitter must declare. An odd
  // length has no Nyquist bin, so no separate store follows: n = 5 has just bins 0 to 2.
  emit_mixed_frame_bins_odd(b, s, n, sched, [&](const std::string& k) {
    emit_mel_power(b, s, "powA[" + k + "]", "axr", "axi");
  });
  b.barrier();
  b.if_("fA < NFRAMES", [&] {
    b.line("I64 mbA = ((I64)batch*NFRAMES + fA) * NMELS;");
    emit_mel_reduce(b, s, "powA", "mbA");
  });
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_mel_any(const Spec& s, const Backend& be) {
  // n & (n - 1) is zero only for powers of two: 512 & 511 = 0 selects emit_mel, 400 & 399 = 384
  // the mixed-radix kernel.
  return (s.n_fft & (s.n_fft - 1)) ? emit_mixed_mel(s, be) : emit_mel(s, be);
}

}  // namespace codegen
}  // namespace orvane
