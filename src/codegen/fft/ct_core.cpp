/*
 * Generates the in-place radix-2 butterflies of one frame, several stages per pass, so that shared
 * memory is read and written once per pass. The passes run in order from stage 0, each starting at
 * the stage where the previous one stopped, and each ends in a barrier because the next pass
 * regroups the elements among threads.
 */
#include "codegen/fft/ct_core.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/radix.h"

namespace orvane {
namespace codegen {

void emit_core_ct(Builder& b, const Spec& s) {
  if (s.n_fft <= 3) return;
  int base = 0;
  for (int r : s.passes()) {
    emit_pass_ct(b, s, base, r);
    base += r;
  }
}

void emit_pass_ct(Builder& b, const Spec& s, int base, int r) {
  const int N = s.N();
  const int log2n = s.log2N();
  const int R = 1 << r, H = 1 << base, M = 1 << (base + r);
  const bool konst = base == 0 && const_first_pass(s.dtype);
  b.fraw("  {  // CT pass: stages $..$ (radix-$)\n", base, base + r - 1, R);
  b.range("j", "tid", std::to_string(N) + "/" + std::to_string(R), "TPF", [&](const std::string& j) {
    // Each j owns R elements spaced H apart, disjoint from those of other j, so no barrier is
    // needed within the pass. With H = 4 and R = 4, j = 5 gives grp 1, pos 1 and base_i 17, hence
    // elements 17, 21, 25 and 29.
    b.f("int grp = $ / $, pos = $ % $;", j, H, j, H);
    b.f("int base_i = grp*$ + pos;", M);
    std::vector<Val> v(R);
    for (int p = 0; p < R; ++p) {
      v[p] = {b.fresh("r"), Val::Kind::Complex};
      b.f("cplx $ = sh[SHP(base_i + $)];", v[p], p * H);
    }
    for (int d = 0; d < r; ++d) {
      const int dist = 1 << d;
      const int shift = log2n - 1 - base - d;
      for (int p = 0; p < R; ++p) {
        if (p & dist) continue;
        Val t = v[p + dist];
        const int low = p & (dist - 1);
        // In the first pass H is 1 and pos is 0, so every factor is known now. For N = 16, d = 1
        // and low = 1 the shift is 2 and k is 4, a quarter turn.
        if (konst) {
          const std::int64_t k = static_cast<std::int64_t>(low) << shift;
          // Factor 1 costs nothing and -i is a swap with a sign change.
          if (4 * k == N) {
            t = b.cmk(t.name + ".y", "-" + t.name + ".x");
          } else if (k != 0) {
            const double ang = -6.283185307179586 * static_cast<double>(k) / N;
            t = b.cmul_const(t, std::cos(ang), std::sin(ang));
          }
        } else {
          std::string idx = low == 0 ? "pos" : "(pos + " + std::to_string(low * H) + ")";
          if (shift != 0) idx = "(" + idx + " << " + std::to_string(shift) + ")";
          const Val w = b.twiddle(idx, N, s.use_lut, false);
          t = b.cmul(w, t);
        }
        const Val hi = b.csub(v[p], t);
        const Val lo = b.cadd(v[p], t);
        v[p] = lo;
        v[p + dist] = hi;
      }
    }
    for (int p = 0; p < R; ++p) b.f("sh[SHP(base_i + $)] = $;", p * H, v[p]);
  });
  b.raw("  }\n");
  b.barrier();
}

}  // namespace codegen
}  // namespace orvane
