// Conversions of one row of complex bins to magnitude, power or decibels,
// shared by the framed operations.
#pragma once
#include <cmath>
#include <complex>

#include "cpu/db.h"

namespace orvane::cpu {

// p[k] = re^2 + im^2, formed as fma(re, re, im*im).
template <typename T>
inline void power_row(const std::complex<T>* s, int n, T* p) {
  const T* v = reinterpret_cast<const T*>(s);
  for (int k = 0; k < n; ++k) {
    const T re = v[2 * k], im = v[2 * k + 1];
    p[k] = std::fma(re, re, im * im);
  }
}

template <typename T>
inline void magnitude_row(const std::complex<T>* s, int n, T* p) {
  power_row(s, n, p);
  for (int k = 0; k < n; ++k) p[k] = std::sqrt(p[k]);
}

// 10 log10(p + eps), in place.
template <typename T>
inline void db_row(T* p, int n, T eps) {
  for (int k = 0; k < n; ++k) p[k] += eps;
  log10_inplace(p, n);
  for (int k = 0; k < n; ++k) p[k] *= T(10);
}

}  // namespace orvane::cpu
