// Lane vectors of the tile FFT: 8 doubles or 16 floats, 64 bytes either way,
// held in two 256-bit registers. Every operation works lane by lane, so a
// vector carries V independent rows through the same arithmetic.
#pragma once
#include <immintrin.h>

#include <type_traits>

namespace orvane::simd {

struct v8d {
  static constexpr int lanes = 8;
  using scalar = double;
  __m256d lo, hi;

  static inline v8d load(const double* p) {
    return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)};
  }
  static inline v8d bcast(double s) {
    const __m256d v = _mm256_set1_pd(s);
    return {v, v};
  }
  static inline v8d zero() { return {_mm256_setzero_pd(), _mm256_setzero_pd()}; }
  inline void store(double* p) const {
    _mm256_storeu_pd(p, lo);
    _mm256_storeu_pd(p + 4, hi);
  }
};

struct v16f {
  static constexpr int lanes = 16;
  using scalar = float;
  __m256 lo, hi;

  static inline v16f load(const float* p) {
    return {_mm256_loadu_ps(p), _mm256_loadu_ps(p + 8)};
  }
  static inline v16f bcast(float s) {
    const __m256 v = _mm256_set1_ps(s);
    return {v, v};
  }
  static inline v16f zero() { return {_mm256_setzero_ps(), _mm256_setzero_ps()}; }
  inline void store(float* p) const {
    _mm256_storeu_ps(p, lo);
    _mm256_storeu_ps(p + 8, hi);
  }
};

inline v8d operator+(v8d a, v8d b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
inline v8d operator-(v8d a, v8d b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
inline v8d operator*(v8d a, v8d b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
// x*y + z and z - x*y, each rounded once.
inline v8d fma(v8d x, v8d y, v8d z) {
  return {_mm256_fmadd_pd(x.lo, y.lo, z.lo), _mm256_fmadd_pd(x.hi, y.hi, z.hi)};
}
inline v8d fnma(v8d x, v8d y, v8d z) {
  return {_mm256_fnmadd_pd(x.lo, y.lo, z.lo), _mm256_fnmadd_pd(x.hi, y.hi, z.hi)};
}

inline v16f operator+(v16f a, v16f b) { return {_mm256_add_ps(a.lo, b.lo), _mm256_add_ps(a.hi, b.hi)}; }
inline v16f operator-(v16f a, v16f b) { return {_mm256_sub_ps(a.lo, b.lo), _mm256_sub_ps(a.hi, b.hi)}; }
inline v16f operator*(v16f a, v16f b) { return {_mm256_mul_ps(a.lo, b.lo), _mm256_mul_ps(a.hi, b.hi)}; }
inline v16f fma(v16f x, v16f y, v16f z) {
  return {_mm256_fmadd_ps(x.lo, y.lo, z.lo), _mm256_fmadd_ps(x.hi, y.hi, z.hi)};
}
inline v16f fnma(v16f x, v16f y, v16f z) {
  return {_mm256_fnmadd_ps(x.lo, y.lo, z.lo), _mm256_fnmadd_ps(x.hi, y.hi, z.hi)};
}

// Half a lane vector: one 256-bit register, 4 doubles or 8 floats. The
// tile passes run their butterflies on each half of the lanes in turn, which
// halves the registers a butterfly needs; lane for lane the arithmetic is
// the same as on the whole vector.
struct v4d {
  static constexpr int lanes = 4;
  using scalar = double;
  __m256d v;

  static inline v4d load(const double* p) { return {_mm256_loadu_pd(p)}; }
  static inline v4d bcast(double s) { return {_mm256_set1_pd(s)}; }
  static inline v4d zero() { return {_mm256_setzero_pd()}; }
  inline void store(double* p) const { _mm256_storeu_pd(p, v); }
};

struct v8f {
  static constexpr int lanes = 8;
  using scalar = float;
  __m256 v;

  static inline v8f load(const float* p) { return {_mm256_loadu_ps(p)}; }
  static inline v8f bcast(float s) { return {_mm256_set1_ps(s)}; }
  static inline v8f zero() { return {_mm256_setzero_ps()}; }
  inline void store(float* p) const { _mm256_storeu_ps(p, v); }
};

inline v4d operator+(v4d a, v4d b) { return {_mm256_add_pd(a.v, b.v)}; }
inline v4d operator-(v4d a, v4d b) { return {_mm256_sub_pd(a.v, b.v)}; }
inline v4d operator*(v4d a, v4d b) { return {_mm256_mul_pd(a.v, b.v)}; }
inline v4d fma(v4d x, v4d y, v4d z) { return {_mm256_fmadd_pd(x.v, y.v, z.v)}; }
inline v4d fnma(v4d x, v4d y, v4d z) { return {_mm256_fnmadd_pd(x.v, y.v, z.v)}; }

inline v8f operator+(v8f a, v8f b) { return {_mm256_add_ps(a.v, b.v)}; }
inline v8f operator-(v8f a, v8f b) { return {_mm256_sub_ps(a.v, b.v)}; }
inline v8f operator*(v8f a, v8f b) { return {_mm256_mul_ps(a.v, b.v)}; }
inline v8f fma(v8f x, v8f y, v8f z) { return {_mm256_fmadd_ps(x.v, y.v, z.v)}; }
inline v8f fnma(v8f x, v8f y, v8f z) { return {_mm256_fnmadd_ps(x.v, y.v, z.v)}; }

namespace detail {
template <class T> struct half;
template <> struct half<double> { using type = v4d; };
template <> struct half<float> { using type = v8f; };
template <class T> struct wide;
template <> struct wide<double> { using type = v8d; };
template <> struct wide<float> { using type = v16f; };
}  // namespace detail

// The lane vector of an element type: v8d for double, v16f for float.
template <class T> using wide_of = typename detail::wide<T>::type;
// Half of it: v4d for double, v8f for float.
template <class T> using half_of = typename detail::half<T>::type;
// The vector of V lanes of T: the whole lane vector or its half.
template <class T, int V>
using lanes_of = std::conditional_t<V == wide_of<T>::lanes, wide_of<T>, half_of<T>>;

}  // namespace orvane::simd
