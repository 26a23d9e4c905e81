/*
 * Writes the first statements of an STFT-family kernel into a Builder, and the loop that sums
 * squared windows over the frames covering a sample. The id stage declares tid, frame and batch,
 * the table stage declares twsh, and emit_load uses the ids to fill sh for the transform.
 * emit_t0t1 must come before emit_env_sum, whose loop runs over the t0 and t1 it declares. The
 * emitted text also relies on names the kernel must supply, such as yb, sh, SHP, TPF and NF.
 */
#include "codegen/prologue.h"

namespace orvane {
namespace codegen {

// The cosine is computed in double for F64 and in float otherwise, then the result is cast to sc.
// For a Hann window with n_fft 4, index 2 gives 0.5 - 0.5*cos(pi) = 1.
std::string window_expr(const Spec& s, const Backend& be, const std::string& sc, const std::string& idx) {
  if (s.win_kind == 0) return "win[" + idx + "]";
  const bool f64 = s.dtype == Dtype::F64;
  const std::string ft = f64 ? "double" : "float", sfx = f64 ? "" : "f";
  auto cosine = [&](double step) {
    return be.cos_(s.dtype, "(" + ft + ")(" + Builder::fmt(step) + ")*(" + ft + ")(" + idx + ")");
  };
  const std::string C1 = cosine(6.283185307179586 / s.n_fft);
  if (s.win_kind == 1) return "(" + sc + ")(0.5" + sfx + " - 0.5" + sfx + "*" + C1 + ")";
  if (s.win_kind == 2) return "(" + sc + ")(0.54" + sfx + " - 0.46" + sfx + "*" + C1 + ")";
  const std::string C2 = cosine(12.566370614359172 / s.n_fft);
  return "(" + sc + ")(0.42" + sfx + " - 0.5" + sfx + "*" + C1 + " + 0.08" + sfx + "*" + C2 + ")";
}

void emit_frame_ids(Builder& b) {
  const Backend& be = b.be();
  b.f("int tid = $;", be.tid_in_block());
  b.f("int frame = $;", be.block_x());
  b.f("int batch = $;", be.block_y());
  // The frame is the block index here, so all threads of a block leave together and none is left
  // waiting at a barrier.
  b.line("if (frame >= NF) return;");
}

// Splits a block among F frames of TPF threads: with TPF 32 and F 4, thread 70 of block 3 gets
// f_local 2, tid 6 and frame 14. There is no early return, because a block can mix real frames
// with ones past the end, and its threads must all reach the barriers.
void emit_fpb_frame_ids(Builder& b) {
  const Backend& be = b.be();
  const std::string t = be.tid_in_block();
  b.f("int f_local = $ / TPF;", t);
  b.f("int tid = $ % TPF;", t);
  b.f("int frame = $ * F + f_local;", be.block_x());
  b.f("int batch = $;", be.block_y());
}

void emit_lut_stage(Builder& b, const Spec& s) { emit_lut_stage(b, s.use_lut, s.lut_global); }

void emit_lut_stage(Builder& b, bool use_lut, bool lut_global) {
  if (!use_lut) return;
  if (lut_global) {
    b.line("const cplx* twsh = tw;");
    return;
  }
  // The threads share the copy, each taking every block_dim-th entry. No barrier is written here,
  // so other threads may read the table only after a later one, such as that ending emit_load.
  b.line("cplx* twsh = sh_all;");
  b.range("i", b.be().tid_in_block(), "TWN", b.be().block_dim(),
          [&](const std::string& i) { b.f("twsh[$] = tw[$];", i, i); });
}

void emit_load(Builder& b, const Spec& s) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  const std::string ic = s.in_dtype == s.dtype ? "" : "(" + sc + ")";
  // With even hop and pad, the offset frame*hop - pad + 2*i is even, so yb + _s keeps the 8-byte
  // alignment tested on yb at run time.
  const bool vec_ok = be.vector_loads() && s.dtype == Dtype::F32 && s.in_dtype == Dtype::F32 &&
                      s.hop % 2 == 0 && s.pad % 2 == 0;
  b.range("i", "tid", std::to_string(s.N()), "TPF", [&](const std::string& i) {
    b.f("int s0 = 2*$, s1 = 2*$ + 1;", i, i);
    b.f("$ v0 = ($)0, v1 = ($)0;", sc, sc, sc);
    // Frames past the end keep zeros, which are still stored so that the transform works on
    // defined data.
    b.if_("frame < NFRAMES", [&] {
      auto scalar_load = [&] {
        b.f("v0 = $yb[refl((I64)frame*$ + s0)] * $;", ic, s.hop, window_expr(s, be, sc, "s0"));
        b.f("v1 = $yb[refl((I64)frame*$ + s1)] * $;", ic, s.hop, window_expr(s, be, sc, "s1"));
      };
      if (!vec_ok) {
        scalar_load();
        return;
      }
      b.f("I64 _s = (I64)frame*$ - $ + s0;", s.hop, s.pad);
      // The pair load bypasses refl, so the whole frame must lie inside the signal. With hop 4,
      // pad 8 and n_fft 16, frame 2 is the first to qualify, at sample 0; other frames take the
      // scalar branch.
      b.fraw("  if ($ && _s >= 0 && (I64)frame*$ - $ + $ <= SIG_LEN && (I64)frame*$ >= $) {\n", kPairLoadTest, s.hop,
             s.pad, s.n_fft, s.hop, s.pad);
      b.line("float2 ld = *(const float2*)(yb + _s);");
      b.f("v0 = ld.x * $;", window_expr(s, be, sc, "s0"));
      b.f("v1 = ld.y * $;", window_expr(s, be, sc, "s1"));
      b.raw("  } else {\n");
      scalar_load();
      b.raw("  }\n");
    });
    // Samples 2i and 2i+1 become the real and imaginary parts of one entry, so N complex points
    // carry n_fft real ones.
    b.f("sh[SHP(brev($))] = cmk(v0, v1);", i);
  });
  // Bit reversal scatters writes into slots that other threads read next, so all stores must
  // finish first.
  b.barrier();
}

// Frame t covers p when t*hop <= p <= t*hop + n_fft - 1, so t0 is a rounded-up quotient and t1 a
// rounded-down one. With n_fft 8, hop 4 and p 9, t0 = 5/4 = 1 and t1 = 2.
void emit_t0t1(Builder& b, const Spec& s) {
  b.f("int t0 = (int)((p - $ + $ - 1) / $); if (t0 < 0) t0 = 0;", s.n_fft - 1, s.hop, s.hop);
  b.f("int t1 = (int)(p / $); if (t1 > NF-1) t1 = NF-1;", s.hop);
}

// The caller must have declared env and p. The text written by extra lands inside the loop, where
// t, j and w are in scope.
void emit_env_sum(Builder& b, const Spec& s, const std::function<void()>& extra) {
  const std::string sc = b.be().scalar(s.dtype);
  b.line("for (int t=t0; t<=t1; ++t) {");
  b.f("  int j = (int)(p - (I64)t*$);", s.hop);
  b.f("  $ w = $; env += w*w;", sc, window_expr(s, b.be(), sc, "j"));
  if (extra) extra();
  b.line("}");
}

}  // namespace codegen
}  // namespace orvane
