#include "cpu/db.h"

#include <cmath>
#include <limits>

namespace orvane::cpu {

namespace detail {

vf reduce(vf x, vf& e) {
  const __m128i b = _mm_castps_si128(x);
  // The whole pattern is shifted: callers feed positive values only.
  e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(b, 23), _mm_set1_epi32(127)));
  const __m128i mant = _mm_or_si128(_mm_and_si128(b, _mm_set1_epi32(0x7FFFFF)),
                                    _mm_castps_si128(vset(1.0f)));
  vf m = _mm_castsi128_ps(mant);
  const vf big = _mm_cmpgt_ps(m, vset(1.4142135f));
  m = _mm_blendv_ps(m, vmul(m, vset(0.5f)), big);
  e = _mm_blendv_ps(e, vadd(e, vset(1.0f)), big);
  return _mm_sub_ps(m, vset(1.0f));
}

vf log10_v(vf x) {
  vf e;
  const vf t = reduce(x, e);
  const vf z = vmul(t, t);
  vf p = vset(7.0376836292E-2f);
  p = vfma(p, t, vset(-1.1514610310E-1f));
  p = vfma(p, t, vset(1.1676998740E-1f));
  p = vfma(p, t, vset(-1.2420140846E-1f));
  p = vfma(p, t, vset(1.4249322787E-1f));
  p = vfma(p, t, vset(-1.6668057665E-1f));
  p = vfma(p, t, vset(2.0000714765E-1f));
  p = vfma(p, t, vset(-2.4999993993E-1f));
  p = vfma(p, t, vset(3.3333331174E-1f));
  const vf y = _mm_sub_ps(vmul(z, vmul(t, p)), vmul(vset(0.5f), z));
  const vf L10EA = vset(0.43359375f), L10EB = vset(7.00731903251827651129E-4f);
  const vf L102A = vset(0.30078125f), L102B = vset(2.48745663981195213739E-4f);
  vf r = vmul(y, L10EA);
  r = vfma(vadd(t, y), L10EB, r);
  r = vfma(t, L10EA, r);
  r = vfma(e, L102B, r);
  r = vfma(e, L102A, r);
  return r;
}

}  // namespace detail

void log10_inplace(double* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = std::log10(x[i]);
}

void log10_inplace(float* x, int n) {
  using namespace detail;
  // The four-lane kernel reads exponent and mantissa bits, which mean nothing
  // for zero, subnormal, negative, infinite or NaN values (a zero sum with
  // eps 0, or a non-finite eps): blocks holding one go through the library,
  // which gives -inf, NaN and +inf as the formula does.
  const vf lo = vset(std::numeric_limits<float>::min()), hi = vset(std::numeric_limits<float>::max());
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    const vf v = vload(x + i);
    if (_mm_movemask_ps(_mm_and_ps(_mm_cmpge_ps(v, lo), _mm_cmple_ps(v, hi))) == 0xF) {
      vstore(x + i, log10_v(v));
    } else {
      for (int k = i; k < i + 4; ++k) x[k] = std::log10(x[k]);
    }
  }
  for (; i < n; ++i) x[i] = std::log10(x[i]);
}

}  // namespace orvane::cpu
