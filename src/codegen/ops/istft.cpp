/*
 * Builds the two kernels of the inverse STFT, which run in order and meet in the buffer yraw. The
 * frames kernel inverts each half spectrum with a forward FFT on conjugated data, multiplies by
 * the window and writes to yraw. The normalize kernel then divides by the summed squared window
 * and drops the padding. The deterministic flag changes the layout of yraw, so both kernels must
 * be built from the same setting: separate frame slots summed later, or one row per signal to
 * which frames are added atomically.
 */
#include "codegen/ops/istft.h"

#include <algorithm>
#include <vector>

#include "codegen/builder.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

// An even frame packs two real samples into one complex value, so 512 samples need 256 points; an
// odd frame cannot be paired up and takes its full length.
int istft_fft_len(int n_fft) { return n_fft % 2 ? n_fft : n_fft / 2; }

// The upper bound makes threads take several elements each: n_fft = 2047 runs on 256 threads,
// while n_fft = 40 has 20 points and still gets 32 threads, some of them idle.
int istft_frames_tpf(int n_fft) { return std::min(std::max(istft_fft_len(n_fft), 32), 256); }

std::int64_t istft_frames_shared_bytes(int n_fft, Dtype dt) {
  return mixed_fft_shared_bytes(istft_fft_len(n_fft), dt, 1);
}

void istft_frame_prelude(std::ostringstream& o, const Spec& s, const Backend& be, int nb, int tpf) {
  const bool half = s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16;
  o << be.headers(half ? Dtype::F16 : s.dtype) << emit_cplx_helpers(be, s.dtype);
  // Only the spectrum is read as icplx; the arithmetic stays in cplx. That is why values loaded
  // from Z go through in_cast before they are used.
  o << "typedef " << be.vec2(s.in_dtype == Dtype::F16 ? Dtype::F16 : s.dtype) << " icplx;\n";
  o << "#define NB " << nb << "\n#define TPF " << tpf << "\n#define HOP " << s.hop << "\n" << shp_def();
  const std::string sc = be.scalar(s.dtype);
  o << be.kernel_prefix() << be.launch_bounds(tpf) << " istft_frames(" << be.arg_ptr(true, "icplx", "Z", 0) << ", "
    << be.arg_ptr(false, sc, "yraw", 1) << ", " << be.arg_ptr(true, sc, "win", 2) << ", "
    << be.arg_ptr(true, "cplx", "twg", 3) << ", " << be.arg_scalar("int", "NF", 4) << ", "
    << be.arg_scalar("I64", "out_len", 5) << ", " << be.arg_scalar("I64", "sb", 6) << ", "
    << be.arg_scalar("I64", "sk", 7) << ", " << be.arg_scalar("I64", "st", 8)
    << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
}

namespace {

// The cast is needed only when half input meets a wider compute type; otherwise the empty string
// leaves the expression as it is.
std::string in_cast(const Spec& s, const Backend& be) {
  return s.in_dtype == Dtype::F16 && s.dtype != Dtype::F16 ? "(" + be.scalar(s.dtype) + ")" : "";
}

// The store of value v at yraw[pos]: a plain store into the frame's own slot,
// or an atomic add into the overlap-add row.
void store_raw(Builder& b, const Spec& s, const std::string& pos, const std::string& v) {
  // Frames overlap when the hop is shorter than the frame, so blocks may hit the same sample and a
  // plain store would lose terms. The atomic route needs yraw zeroed beforehand, and its order of
  // additions, hence its rounding, can differ between runs. With a slot per frame neither applies.
  if (s.deterministic)
    b.f("yraw[$] = $;", pos, v);
  else
    b.line(b.be().atomic_add("yraw[" + pos + "]", v));
}

}  // namespace

std::string emit_istft_frames(const Spec& s, const Backend& be) {
  const int N = s.n_fft / 2, tpf = istft_frames_tpf(s.n_fft);
  const std::vector<int> sched = factorize(N);
  const std::string sc = be.scalar(s.dtype), ic = in_cast(s, be);
  std::ostringstream o;
  istft_frame_prelude(o, s, be, N + 1, tpf);
  Builder b(s.dtype, be);
  register_f64_luts(b, s.dtype, s.n_fft, "twg", sched);
  emit_frame_ids(b);
  b.line("TG cplx* bufA = sh_all;");
  b.line("const DEV icplx* Zb = Z + (I64)batch*sb + (I64)frame*st;");
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    // Bin k is paired with bin N - k, whose conjugate stands for bin k + N of the full spectrum.
    // With n_fft = 8 and N = 4, k = 1 reads bins 1 and 3, and k = 0 reads bins 0 and 4.
    b.f("icplx za = Zb[(I64)$*sk], zc = Zb[(I64)($ - $)*sk];", k, N, k);
    // Bin 0 and the Nyquist bin are real in the spectrum of a real frame:
    // their imaginary parts are not read.
    b.f("$ xr = $za.x, xi = ($ == 0) ? ($)0 : $za.y;", sc, ic, k, sc, ic);
    b.f("$ cr = $zc.x, ci = ($ == 0) ? ($)0 : -($zc.y);", sc, ic, k, sc, ic);
    b.f("$ er = ($)0.5*(xr + cr), ei = ($)0.5*(xi + ci);", sc, sc, sc);
    b.f("$ dr = ($)0.5*(xr - cr), di = ($)0.5*(xi - ci);", sc, sc, sc);
    const Val w = b.twiddle(k, s.n_fft, false, true);
    b.f("$ o_r = $.x*dr - $.y*di, o_i = $.x*di + $.y*dr;", sc, w, w, w, w);
    // The even and odd samples' spectra E and O are joined as E + iO, so that one transform yields
    // both. The sum is stored conjugated, because a forward FFT of conjugated input is the
    // conjugate of the unscaled inverse.
    b.f("bufA[SHP($)] = cmk(er - o_i, -(ei + o_r));", k);
  });
  // The passes read values that other threads wrote, so the whole buffer must be filled first.
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", N, sched, tpf, false);
  if (s.deterministic)
    b.f("I64 ob = ((I64)batch*NF + frame) * $;", s.n_fft);
  else
    b.line("I64 ob = (I64)batch*out_len + (I64)frame*HOP;");
  const std::string inv = "(" + sc + ")" + Builder::fmt(1.0 / N);
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    b.f("cplx c = $[SHP($)];", fin, k);
    // The minus sign undoes the conjugation. The real part is then sample 2k and the imaginary
    // part sample 2k + 1. The scale is 1/N, not 1/n_fft, because the halves in er to di supply the
    // other factor of two.
    b.f("$ re = c.x*$, im = -c.y*$;", sc, inv, inv);
    store_raw(b, s, "ob + 2*" + k, "re*" + window_expr(s, be, sc, "2*" + k));
    store_raw(b, s, "ob + 2*" + k + "+1", "im*" + window_expr(s, be, sc, "2*" + k + "+1"));
  });
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_istft_frames_odd(const Spec& s, const Backend& be) {
  const int n = s.n_fft, nb = n / 2 + 1, tpf = istft_frames_tpf(n);
  const std::vector<int> sched = factorize(n);
  const std::string sc = be.scalar(s.dtype), ic = in_cast(s, be);
  std::ostringstream o;
  istft_frame_prelude(o, s, be, nb, tpf);
  Builder b(s.dtype, be);
  register_f64_luts(b, s.dtype, 2 * n, "twg", sched);
  b.f("int tid = $;", be.tid_in_block());
  // One frame per block: a neighbour frame carried in the imaginary part
  // would reach this one's samples through rounding and NaN.
  b.f("int fA = $;", be.block_x());
  b.f("int batch = $;", be.block_y());
  // The frame index is the same for the whole block, so all its threads leave together and none is
  // left waiting at a barrier.
  b.line("if (fA >= NF) return;");
  b.line("TG cplx* bufA = sh_all;");
  b.line("const DEV icplx* ZA = Z + (I64)batch*sb + (I64)fA*st;");
  const std::string inv = "(" + sc + ")" + Builder::fmt(1.0 / n);
  // Where the frame's samples go: its own row of the deterministic buffer,
  // or its hop in the overlap-add output.
  const auto frame_out_base = [&] {
    if (s.deterministic)
      b.f("I64 obA = ((I64)batch*NF + fA) * $;", n);
    else
      b.line("I64 obA = (I64)batch*out_len + (I64)fA*HOP;");
  };
  if (const int split = odd_split_radix(n, mixed_row_layout(n).stride)) {
    // The frame's own subsequences share the half-length transforms.
    frame_out_base();
    // Bins are handed over unconjugated here, unlike in the direct route below. obA has to be
    // declared before this call, since the store callback uses it.
    emit_odd_split_inverse(
        b, "bufA", n, split, tpf,
        [&](const std::string& k, const std::string& dst) {
          const std::string a = b.fresh("za");
          b.f("icplx $ = ZA[(I64)($)*sk];", a, k);
          // Bin 0 is real in the spectrum of a real frame.
          b.f("cplx $ = cmk($$.x, ($) == 0 ? ($)0 : $$.y);", dst, ic, a, k, sc, ic, a);
        },
        [&](const std::string& i, const std::string& v) {
          store_raw(b, s, "obA + " + i, "(" + v + ")*" + inv + "*" + window_expr(s, be, sc, "(" + i + ")"));
        });
    o << b.str() << "}\n";
    return o.str();
  }
  b.range("i", "tid", std::to_string(n), "TPF", [&](const std::string& i) {
    b.f("int lo = ($ < NB);", i);
    // Rebuilds the upper half from the symmetry of a real frame's spectrum. For n = 5 and NB = 3,
    // i = 3 reads bin 2 and i = 4 reads bin 1, both with the imaginary sign flipped.
    b.f("I64 zi = (I64)(lo ? $ : $ - $) * sk;", i, n, i);
    b.f("$ sg = lo ? ($)1 : ($)-1;", sc, sc, sc);
    b.line("icplx a = ZA[zi];");
    // Bin 0 is real in the spectrum of a real frame.
    b.f("$ ar = $a.x, ai = ($ == 0) ? ($)0 : sg*$a.y;", sc, ic, i, sc, ic);
    // Conjugated so that the forward passes compute the inverse. The result needs no second
    // conjugation, as only its real part is used.
    b.f("bufA[SHP($)] = cmk(ar, -ai);", i);
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, tpf, false);
  frame_out_base();
  b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    b.f("cplx c = $[SHP($)];", fin, k);
    b.f("$ ga = c.x*$;", sc, inv);
    b.f("$ wk = $;", sc, window_expr(s, be, sc, k));
    store_raw(b, s, "obA + " + k, "ga*wk");
  });
  o << b.str() << "}\n";
  return o.str();
}

// Parity decides: the even kernel halves n_fft and would lose a sample of an odd frame.
std::string emit_istft_frames_any(const Spec& s, const Backend& be) {
  return s.n_fft % 2 ? emit_istft_frames_odd(s, be) : emit_istft_frames(s, be);
}

std::string emit_istft_normalize(const Spec& s, const Backend& be) {
  const bool half = s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16 || s.out_dtype == Dtype::F16;
  const std::string sc = be.scalar(s.dtype), osc = be.scalar(s.out_dtype);
  std::string src = half ? be.headers(Dtype::F16) : std::string();
  src += emit_dialect_defs(be);
  src += be.kernel_prefix() + " istft_normalize(" + be.arg_ptr(true, sc, "yraw", 0) + ", " +
         be.arg_ptr(false, osc, "y", 1) + ", " + be.arg_ptr(true, sc, "win", 2) + ", " +
         be.arg_scalar("I64", "L", 3) + ", " + be.arg_scalar("int", "pad", 4) + ", " +
         be.arg_scalar("int", "NF", 5) + ", " + be.arg_scalar("I64", "out_len", 6) + ", " +
         be.arg_scalar("I64", "row0", 7) + be.kernel_builtins() + ") {\n";
  Builder b(s.dtype, be);
  b.f("I64 i = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
  b.f("I64 batch = row0 + $;", be.block_y());
  b.line("if (i >= L) return;");
  b.line("I64 p = (I64)pad + i;");
  b.f("$ env=($)0;", sc, sc);
  b.f("$ acc=($)0;", sc, sc);
  // Positions past the overlap-added signal hold no frame: they stay 0.
  b.line("if (p < out_len) {");
  emit_t0t1(b, s);
  // The callback runs inside the loop over the frames that cover p, so signal and envelope are
  // summed over the same frames in a fixed order. With n_fft = 4 and hop 2, p = 5 takes sample 3
  // of frame 1 and sample 1 of frame 2.
  emit_env_sum(b, s, [&] {
    if (s.deterministic) b.f("  acc += yraw[((I64)batch*NF + t)*$ + j];", s.n_fft);
  });
  if (!s.deterministic) b.line("acc = yraw[(I64)batch*out_len + p];");
  b.line("}");
  // The window was applied again in the frames kernel, which is why the divisor is its square. The
  // threshold avoids dividing by almost nothing where windows taper off or no frame reaches.
  b.f("y[(I64)batch*L + i] = $;", be.pack_real(s.out_dtype, "(env > (" + sc + ")1e-8) ? acc/env : (" + sc + ")0"));
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
