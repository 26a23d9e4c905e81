/*
 * Generates the power-of-two core in which loading, windowing and the first radix step happen in
 * registers, so the frame never passes through shared memory untransformed. The first step writes
 * its results to the shared row, and the later stages then work on that row in place. A thread
 * handles one butterfly of the first step, which ties the thread count to N divided by the first
 * radix.
 */
#include "codegen/fft/ept16_core.h"

#include <string>

#include "codegen/fft/radix_dft.h"
#include "codegen/fft/stockham.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::vector<int> ept16_schedule(int M) { return pow2_schedule(ilog2(M), 4); }

void emit_core_ept16(Builder& b, const Spec& s) {
  const Backend& be = b.be();
  const int N = s.N();
  const std::vector<int> sched = ept16_schedule(N);
  if (sched.empty()) return;
  const int r0 = sched.front(), Nt = N / r0;
  const std::string sc = be.scalar(s.dtype);
  const std::string ic = s.in_dtype == s.dtype ? "" : "(" + sc + ")";
  // Even hop and pad keep _s even, so a pair load always starts on a real/imaginary pair and not
  // across two.
  const bool vec_ok = be.vector_loads() && s.dtype == Dtype::F32 && s.in_dtype == Dtype::F32 && s.hop % 2 == 0 &&
                      s.pad % 2 == 0;
  b.fraw("  {  // EPT16 stage 0: fused load + radix-$\n", r0);
  for (int a = 0; a < r0; ++a) {
    b.f("int k$ = tid + $;", a, a * Nt);
    // Frames past NFRAMES keep these zeros and still run every stage, so their threads reach the
    // same barriers.
    b.f("$ ar$=($)0, ai$=($)0;", sc, a, sc, a, sc);
  }
  b.if_("frame < NFRAMES", [&] {
    auto scalar_load = [&] {
      for (int a = 0; a < r0; ++a) {
        const std::string ka = "k" + std::to_string(a);
        b.f("ar$ = $yb[refl((I64)frame*$ + 2*$)] * $;", a, ic, s.hop, ka, window_expr(s, be, sc, "2*" + ka));
        b.f("ai$ = $yb[refl((I64)frame*$ + 2*$+1)] * $;", a, ic, s.hop, ka,
            window_expr(s, be, sc, "2*" + ka + "+1"));
      }
    };
    if (!vec_ok) {
      scalar_load();
      return;
    }
    b.f("I64 _s = (I64)frame*$ - $;", s.hop, s.pad);
    // The pair path bypasses refl, so the whole frame must lie inside the signal. With hop 256 and
    // pad 512, frame 1 starts at -256 and takes the reflecting path, while frame 2 starts at 0.
    b.fraw("  if ($ && _s >= 0 && _s + $ <= SIG_LEN) {\n", kPairLoadTest, s.n_fft);
    for (int a = 0; a < r0; ++a) {
      const std::string ka = "k" + std::to_string(a);
      b.f("float2 ld$ = *(const float2*)(yb + _s + 2*$);", a, ka);
      b.f("ar$ = ld$.x * $;", a, a, window_expr(s, be, sc, "2*" + ka));
      b.f("ai$ = ld$.y * $;", a, a, window_expr(s, be, sc, "2*" + ka + "+1"));
    }
    b.raw("  } else {\n");
    scalar_load();
    b.raw("  }\n");
  });
  std::vector<std::string> z(r0);
  for (int a = 0; a < r0; ++a) {
    z[a] = b.fresh("z");
    b.f("cplx $ = cmk(ar$, ai$);", z[a], a, a);
  }
  z = emit_radix_dft(b, z, r0, false);
  for (int a = 0; a < r0; ++a) b.f("sh[SHP(tid*$ + $)] = $;", r0, a, z[a]);
  b.raw("  }\n");
  b.barrier();
  // Ls is the product of the radices already done: with radices 16 and 16 the one remaining stage
  // runs at Ls = 16.
  int Ls = r0;
  for (size_t si = 1; si < sched.size(); ++si) {
    const int r = sched[si];
    const std::string tag = "EPT16 stage " + std::to_string(si) + ": radix-" + std::to_string(r) +
                            " (Ls=" + std::to_string(Ls) + ")";
    emit_inplace_stage(b, "sh", N, r, Ls, s.tpf, tag, false);
    Ls *= r;
  }
}

}  // namespace codegen
}  // namespace orvane
