/*
 * Writes the kernel text that loads one windowed frame as N = n_fft/2 complex points and leaves
 * their DFT in shared memory. The warp core splits N into E registers on each of P lanes: an FFT
 * over a lane's registers, a twiddle by lane number, then radix-2 butterflies between lanes
 * through shuffles. Plans that do not fit this split take the framed load followed by the
 * Cooley-Tukey core. The dispatcher at the end emits the twiddle-table stage first and then the
 * core the plan names.
 */
#include "codegen/fft/pow2.h"

#include <cmath>

#include "codegen/fft/ct_core.h"
#include "codegen/fft/ept16_core.h"
#include "codegen/prologue.h"

namespace orvane {
namespace codegen {

namespace {

// Reverses the low bits of x: x = 1 with bits = 3 gives 4.
unsigned bit_reverse_bits(unsigned x, int bits) {
  unsigned r = 0;
  for (int i = 0; i < bits; ++i) r |= ((x >> i) & 1u) << (bits - 1 - i);
  return r;
}

// The frame samples 2*ie<e> and 2*ie<e>+1 into a<e> and b<e>: an 8-byte pair
// load when the whole frame lies inside an even-length row, else reads
// through the reflect macro.  Positions are formed in 64 bits.
void emit_warp_loads(Builder& b, const Spec& s, int E, const std::string& sc, const std::string& ic) {
  const Backend& be = b.be();
  auto scalar_form = [&] {
    for (int e = 0; e < E; ++e) {
      const std::string es = std::to_string(e);
      b.f("a$ = $yb[refl((I64)frame*$ + 2*ie$)] * $;", es, ic, s.hop, es, window_expr(s, be, sc, "2*ie" + es));
      b.f("b$ = $yb[refl((I64)frame*$ + 2*ie$+1)] * $;", es, ic, s.hop, es,
          window_expr(s, be, sc, "2*ie" + es + "+1"));
    }
  };
  // An even hop and pad make the frame start even, so each float2 read begins on a pair boundary
  // of yb.
  const bool vec_ok = be.vector_loads() && s.dtype == Dtype::F32 && s.in_dtype == Dtype::F32 && s.hop % 2 == 0 &&
                      s.pad % 2 == 0;
  if (!vec_ok) {
    scalar_form();
    return;
  }
  b.f("I64 _s = (I64)frame*$ - $;", s.hop, s.pad);
  // Frames that overhang either end of the row fail this test and take the reflecting branch.
  b.fraw("  if ($ && _s >= 0 && _s + $ <= SIG_LEN) {\n", kPairLoadTest, s.n_fft);
  for (int e = 0; e < E; ++e) {
    const std::string es = std::to_string(e);
    b.f("float2 ld$ = *(const float2*)(yb + _s + 2*ie$);", es, es);
    b.f("a$ = ld$.x * $;", es, es, window_expr(s, be, sc, "2*ie" + es));
    b.f("b$ = ld$.y * $;", es, es, window_expr(s, be, sc, "2*ie" + es + "+1"));
  }
  b.raw("  } else {\n");
  scalar_form();
  b.raw("  }\n");
}

}  // namespace

// Decimation in time: inputs are picked in bit-reversed order so that the outputs land in natural
// order. With E = 8, st = 1 and j = 1, t is 1 << 1 = 2 and the twiddle is exp(-i pi/2). For E = 1
// reg is left as it came.
void emit_inner_fft(Builder& b, std::vector<std::string>& reg, int E) {
  const int logE = ilog2(E);
  if (E < 2) return;
  std::vector<std::string> w(E);
  for (int i = 0; i < E; ++i) w[i] = reg[bit_reverse_bits(static_cast<unsigned>(i), logE)];
  const std::string T = b.be().scalar(b.dtype());
  for (int st = 0; st < logE; ++st) {
    const int half = 1 << st;
    for (int g = 0; g < E; g += 2 * half) {
      for (int j = 0; j < half; ++j) {
        const int i0 = g + j, i1 = i0 + half;
        const int t = j << (logE - 1 - st);
        std::string u = w[i1];
        if (t != 0) {
          const double ang = -6.283185307179586 * t / E;
          const std::string tw = b.fresh("v");
          b.f("cplx $ = cmk(($)$, ($)$);", tw, T, std::cos(ang), T, std::sin(ang));
          u = b.cmul(Val{w[i1], Val::Kind::Complex}, Val{tw, Val::Kind::Complex}).name;
        }
        const Val lo = b.cadd(Val{w[i0], Val::Kind::Complex}, Val{u, Val::Kind::Complex});
        const Val hi = b.csub(Val{w[i0], Val::Kind::Complex}, Val{u, Val::Kind::Complex});
        w[i0] = lo.name;
        w[i1] = hi.name;
      }
    }
  }
  reg = w;
}

void emit_core_warp(Builder& b, const Spec& s) {
  const Backend& be = b.be();
  const int N = s.N(), P = s.tpf;
  const int E = P > 0 ? N / P : 0;
  // The lane exchange below shuffles within one warp, so the threads of a frame must be exactly
  // one warp, each holding E whole points.
  if (P <= 0 || E < 1 || P * E != N || P != be.warp_size()) {
    emit_load(b, s);
    emit_core_ct(b, s);
    return;
  }
  const int logP = P < 2 ? 0 : ilog2(P);
  const std::string sc = be.scalar(s.dtype);
  const std::string ic = s.in_dtype == s.dtype ? "" : "(" + sc + ")";
  for (int e = 0; e < E; ++e) {
    b.f("int ie$ = $ + tid;", e, e * P);
    // Lanes of a frame at or past NFRAMES skip the loads, keep these zeros and still reach the
    // barrier.
    b.f("$ a$=($)0, b$=($)0;", sc, e, sc, e, sc);
  }
  b.if_("frame < NFRAMES", [&] { emit_warp_loads(b, s, E, sc, ic); });
  std::vector<std::string> reg(E);
  for (int e = 0; e < E; ++e) {
    reg[e] = b.fresh("z");
    b.f("cplx $ = cmk(a$, b$);", reg[e], e, e);
  }
  std::vector<std::string> work = reg;
  emit_inner_fft(b, work, E);
  reg = work;
  if (E > 1) {
    // Register k1 now holds bin k1 of the DFT over points tid + e*P, and needs exp(-2 pi i tid k1
    // / N) before the DFT over lanes.
    const Val base = b.twiddle("tid", N, false, false);
    Val w = base;
    for (int k1 = 1; k1 < E; ++k1) {
      if (k1 > 1) w = b.cmul(w, base);
      reg[k1] = b.cmul(w, Val{reg[k1], Val::Kind::Complex}).name;
    }
  }
  b.f("$ br = $ >> (32 - $);", be.u32(), be.bit_reverse("(" + be.u32() + ")tid"), logP);
  // Decimation in frequency: of two lanes half apart, the lower keeps the sum and the upper the
  // twiddled difference. With P = 32, st = 1 and tid = 13, half is 8 and the twiddle index is (13
  // & 7) << 1 = 10.
  for (int st = 0; st < logP; ++st) {
    const int half = P >> (st + 1);
    const Val w = b.twiddle("((tid & " + std::to_string(half - 1) + ") << " + std::to_string(st) + ")", P, false,
                            false);
    const std::string pred = "((tid & " + std::to_string(half) + ") == 0)";
    for (int k1 = 0; k1 < E; ++k1) {
      const std::string v = reg[k1];
      const std::string px = be.shuffle_xor(v + ".x", std::to_string(half));
      const std::string py = be.shuffle_xor(v + ".y", std::to_string(half));
      const std::string q = b.fresh("p");
      b.f("cplx $ = cmk($, $);", q, px, py);
      const std::string u = b.fresh("v");
      b.f("cplx $ = $ ? cadd($, $) : cmul(csub($, $), $);", u, pred, v, q, q, v, w);
      reg[k1] = u;
    }
  }
  // Lane tid ends with lane frequency br, so its register k1 is bin k1 + E*br. With P = 32 and E =
  // 8, lane 1 has br = 16 and stores k1 = 3 at bin 131.
  for (int k1 = 0; k1 < E; ++k1) b.f("sh[SHP($ + $*br)] = $;", k1, E, reg[k1]);
  b.barrier();
}

void emit_pow2_frame_fft(Builder& b, const Spec& s) {
  emit_lut_stage(b, s);
  switch (s.core) {
    case Core::Warp:
      emit_core_warp(b, s);
      break;
    case Core::Ept16:
      // No table is registered: the stage twiddles exp(-2 pi i k / N) are
      // computed, because the kernel's table holds the N/2 half-length
      // twiddles followed by the recombination angles.
      emit_core_ept16(b, s);
      break;
    default:
      emit_load(b, s);
      emit_core_ct(b, s);
      break;
  }
}

}  // namespace codegen
}  // namespace orvane
