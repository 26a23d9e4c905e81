/*
 * Writes STFT kernels that give each block one frame: the windowed samples go into shared memory,
 * the mixed-radix passes transform them, and the spectrum is turned into real-signal bins and
 * stored. Even lengths pack sample pairs and finish in emit_recombine; odd lengths use a full
 * complex row or a split into subsequences and hand each bin to a callback. The emitters meet
 * through names in the kernel text (tid, frame or fA, batch, yb, bufA), so the prologue comes
 * first, then the head, the load and the passes. A frame index past NFRAMES loads zeros but still
 * runs the passes, whose barriers need the whole block.
 */
#include "codegen/fft/stft.h"

#include <vector>

#include "codegen/epilogue.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

// Empty when no conversion is needed. The cast is applied to the sample before the window product,
// so that product is formed in the transform's precision.
std::string in_cast(const Spec& s, const std::string& sc) { return s.in_dtype == s.dtype ? "" : "(" + sc + ")"; }

}  // namespace

void mixed_stft_prologue(std::ostringstream& o, const Spec& s, const Backend& be) {
  // One half-precision type among the three is enough to need the F16 headers.
  const bool half = s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16 || s.out_dtype == Dtype::F16;
  o << be.headers(half ? Dtype::F16 : s.dtype);
  o << emit_cplx_helpers(be, s.dtype);
  o << emit_refl_macro(s.pad);
  // Later emitters use NB and TPF by name as loop bounds and steps, so these defines must precede
  // the kernel body.
  o << "#define NB " << s.nb() << "\n#define TPF " << s.tpf << "\n" << emit_eps_define(s.eps);
  o << shp_def();
  const std::string sc = be.scalar(s.dtype), in_t = be.scalar(s.in_dtype);
  const std::string out_t = s.out_mode == OutMode::Complex ? be.vec2(s.out_dtype) : be.scalar(s.out_dtype);
  o << be.kernel_prefix() << be.launch_bounds(s.tpf) << " orvane_stft(" << be.arg_ptr(true, in_t, "y", 0) << ", "
    << be.arg_ptr(false, out_t, "out", 1) << ", " << be.arg_ptr(true, "cplx", "tw", 2) << ", "
    << be.arg_ptr(true, sc, "win", 3) << ", " << be.arg_scalar("int", "NFRAMES", 4) << ", "
    << be.arg_scalar("int", "SIG_LEN", 5) << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  // The body stays open here; the caller appends its statements and the closing brace.
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
}

void emit_mixed_load_even(Builder& b, const Spec& s, int N) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype), ic = in_cast(s, sc);
  b.range("i", "tid", std::to_string(N), "TPF", [&](const std::string& i) {
    // The values start at zero and the guard covers only the reads, so a block without a frame
    // still fills its buffer.
    b.f("$ v0=($)0, v1=($)0;", sc, sc, sc);
    b.if_("frame < NFRAMES", [&] {
      // The offset is widened to 64 bits before the product, since frame times hop can exceed an
      // int on long signals. With hop 4, frame 3 and i = 2, the pair is samples 16 and 17,
      // weighted by window entries 4 and 5.
      b.f("v0 = $yb[refl((I64)frame*$ + 2*$)] * $;", ic, s.hop, i, window_expr(s, be, sc, "2*" + i));
      b.f("v1 = $yb[refl((I64)frame*$ + 2*$+1)] * $;", ic, s.hop, i, window_expr(s, be, sc, "2*" + i + "+1"));
    });
    b.f("bufA[SHP($)] = cmk(v0, v1);", i);
  });
}

void emit_mixed_load_odd(Builder& b, const Spec& s, int n) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype), ic = in_cast(s, sc);
  b.range("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    b.f("$ vA=($)0;", sc, sc);
    b.if_("fA < NFRAMES", [&] { b.f("vA = $yb[refl((I64)fA*$ + $)] * $;", ic, s.hop, k, window_expr(s, be, sc, k)); });
    b.f("bufA[SHP($)] = cmk(vA, ($)0);", k, sc);
  });
}

std::string emit_mixed_frame_fft_even(Builder& b, const Spec& s, int N, const std::vector<int>& sched) {
  const Backend& be = b.be();
  // The table is registered for n_fft, not N, because the recombination needs the finer twiddles.
  register_f64_luts(b, s.dtype, s.n_fft, "tw", sched);
  b.f("int tid = $;", be.tid_in_block());
  b.f("int frame = $;", be.block_x());
  b.f("int batch = $;", be.block_y());
  b.line("TG cplx* bufA = sh_all;");
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", be.scalar(s.in_dtype));
  emit_mixed_load_even(b, s, N);
  // The first pass reads slots that other threads loaded, so the whole frame must be in place.
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", N, sched, s.tpf, false);
  return fin;
}

// The head of an odd-length frame kernel: tables, the thread, its frame and
// batch row, and the frame's shared region.
void emit_odd_frame_head(Builder& b, const Spec& s, int n, const std::vector<int>& sched) {
  const Backend& be = b.be();
  // The device table of odd lengths holds 2n twiddles exp(-2 pi i k / 2n)
  // (then the Rader constants); every denominator of the passes divides 2n.
  register_f64_luts(b, s.dtype, 2 * n, "tw", sched);
  b.f("int tid = $;", be.tid_in_block());
  // One frame per block: a neighbour frame sharing the transform would reach
  // this one's bins through rounding and NaN.
  b.f("int fA = $;", be.block_x());
  b.f("int batch = $;", be.block_y());
  b.line("TG cplx* bufA = sh_all;");
  b.f("const DEV $* yb = y + (I64)batch * SIG_LEN;", be.scalar(s.in_dtype));
}

std::string emit_mixed_frame_fft_odd(Builder& b, const Spec& s, int n, const std::vector<int>& sched) {
  emit_odd_frame_head(b, s, n, sched);
  emit_mixed_load_odd(b, s, n);
  // Without this barrier the first pass could read slots not yet loaded by their threads.
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, s.tpf, false);
  return fin;
}

void emit_split_bins(Builder& b, const Spec& s, const std::string& fin, int n,
                     const std::function<void(const std::string&)>& sink) {
  const std::string sc = b.be().scalar(s.dtype);
  b.range("k", "tid", "NB", "TPF", [&](const std::string& k) {
    b.f("cplx Zk = $[SHP($)];", fin, k);
    // The mirror of bin 0 is itself. For n = 9, bin 2 pairs with 7, but n - k at k = 0 would be
    // slot 9, one past the sequence.
    b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, fin, fin, n, k);
    b.f("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", sc);
    b.f("$ axr=($)0.5*(zkr+znr), axi=($)0.5*(zki-zni);", sc, sc, sc);
    sink(k);
  });
}

void emit_mixed_frame_bins_odd(Builder& b, const Spec& s, int n, const std::vector<int>& sched,
                               const std::function<void(const std::string&)>& sink) {
  // Zero means that no split applies, and the frame is then transformed as one complex row of n.
  // Both routes declare axr and axi before calling sink, so the callback need not know which ran.
  const int split = odd_split_radix(n, mixed_row_layout(n).stride);
  if (!split) {
    const std::string fin = emit_mixed_frame_fft_odd(b, s, n, sched);
    emit_split_bins(b, s, fin, n, sink);
    return;
  }
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype), ic = in_cast(s, sc);
  // The frame's own subsequences share the half-length transforms.
  emit_odd_frame_head(b, s, n, sched);
  emit_odd_split_forward(
      b, "bufA", n, split, s.tpf,
      [&](const std::string& i) {
        // The index text may be a sum, so it is put in parentheses before use. The whole sample is
        // one conditional expression because the split emitter places it inside its own
        // statements.
        return "(fA < NFRAMES ? " + ic + "yb[refl((I64)fA*" + std::to_string(s.hop) + " + (" + i + "))] * " +
               window_expr(s, be, sc, "(" + i + ")") + " : (" + sc + ")0)";
      },
      [&](const std::string& k, const std::string& re, const std::string& im) {
        // The braces give each bin its own axr and axi, so the sink text can appear more than once
        // in the same scope.
        b.f("{ $ axr = $, axi = $;", sc, re, im);
        sink(k);
        b.line("}");
      });
}

std::string emit_mixed_stft(const Spec& s, const Backend& be) {
  if (s.odd_frames) return emit_mixed_stft_odd(s, be);
  // The sample pairs make a complex sequence of half the frame length, so the schedule factors N
  // and not n_fft.
  const int N = s.n_fft / 2;
  const std::vector<int> sched = factorize(N);
  std::ostringstream o;
  mixed_stft_prologue(o, s, be);
  Builder b(s.dtype, be);
  const std::string fin = emit_mixed_frame_fft_even(b, s, N, sched);
  // The recombination reads W^k = exp(-2 pi i k / n_fft) from the registered
  // table of n_fft entries in double and computes it otherwise.
  emit_recombine(b, s, fin);
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_mixed_stft_odd(const Spec& s, const Backend& be) {
  const int n = s.n_fft;
  const std::vector<int> sched = factorize(n);
  std::ostringstream o;
  mixed_stft_prologue(o, s, be);
  Builder b(s.dtype, be);
  const std::string sc = be.scalar(s.dtype);
  emit_mixed_frame_bins_odd(b, s, n, sched, [&](const std::string& k) {
    // Rows are ordered by batch, then frame: with NFRAMES = 10 and NB = 5, batch 1 and frame 3
    // start at (10 + 3) * 5 = 65.
    b.line("I64 obA = ((I64)batch*NFRAMES + fA) * NB;");
    // A frame index at or past NFRAMES would address the next batch's rows, so its store is
    // skipped.
    b.if_("fA < NFRAMES", [&] {
      b.f("$", store_stmt(be, s.out_mode, s.out_dtype, sc, "out[obA + " + k + "]", "axr", "axi"));
    });
  });
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
