// In-place base-10 logarithm behind every decibel output; the float version
// runs a four-lane polynomial and calls the library only for the tail.
#pragma once
#include <immintrin.h>

namespace orvane::cpu {

namespace detail {
using vf = __m128;
inline vf vset(float v) { return _mm_set1_ps(v); }
inline vf vload(const float* p) { return _mm_loadu_ps(p); }
inline void vstore(float* p, vf v) { _mm_storeu_ps(p, v); }
inline vf vadd(vf a, vf b) { return _mm_add_ps(a, b); }
inline vf vmul(vf a, vf b) { return _mm_mul_ps(a, b); }
inline vf vfma(vf a, vf b, vf c) { return _mm_fmadd_ps(a, b, c); }

// Splits x into t = m - 1 (m in [sqrt(2)/2, sqrt(2))) and its exponent e.
vf reduce(vf x, vf& e);
// Base-10 logarithm of four positive normal floats.
vf log10_v(vf x);
}  // namespace detail

void log10_inplace(double* x, int n);
void log10_inplace(float* x, int n);

}  // namespace orvane::cpu
