// Shared helpers of the register-FFT kernel tests: host buffers as bytes,
// complex values in every precision, a long-double direct DFT, and error
// norms.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <vector>

#include "codegen/types.h"

namespace reg_fixtures {

using orvane::codegen::Dtype;
using cld = std::complex<long double>;

// Deterministic values in [-1, 1).
inline std::vector<std::complex<double>> signal(size_t n, uint32_t seed) {
  std::vector<std::complex<double>> v(n);
  uint64_t s = 0x9e3779b97f4a7c15ull * (seed + 1);
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) / 9007199254740992.0 * 2.0 - 1.0;
  };
  for (auto& z : v) z = {next(), next()};
  return v;
}

// IEEE half bits of f, round to nearest even (f finite and in range).
inline uint16_t to_half(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  x &= 0x7fffffffu;
  if (x < 0x38800000u) {  // subnormal half or zero
    const float a = std::fabs(f) * 16777216.0f;  // in units of 2^-24
    const uint32_t m = static_cast<uint32_t>(std::nearbyint(a));
    return static_cast<uint16_t>(sign | m);
  }
  const uint32_t e = (x >> 23) - 112, mant = x & 0x7fffffu;
  uint32_t h = (e << 10) | (mant >> 13);
  const uint32_t rest = mant & 0x1fffu;
  if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}
inline float from_half(uint16_t h) {
  const uint32_t sign = (h & 0x8000u) << 16, e = (h >> 10) & 0x1f, m = h & 0x3ff;
  float v;
  if (e == 0) v = std::ldexp(static_cast<float>(m), -24);
  else if (e == 31) v = m ? NAN : INFINITY;
  else v = std::ldexp(static_cast<float>(m | 0x400), static_cast<int>(e) - 25);
  uint32_t x;
  std::memcpy(&x, &v, 4);
  x |= sign;
  std::memcpy(&v, &x, 4);
  return v;
}

inline int bytes_per(Dtype d) { return orvane::codegen::cbytes_of(d); }

// Complex values as device bytes of precision d.
inline std::vector<unsigned char> pack(const std::vector<std::complex<double>>& v, Dtype d) {
  std::vector<unsigned char> b(v.size() * bytes_per(d));
  for (size_t i = 0; i < v.size(); ++i) {
    if (d == Dtype::F64) {
      const double p[2] = {v[i].real(), v[i].imag()};
      std::memcpy(&b[i * 16], p, 16);
    } else if (d == Dtype::F32) {
      const float p[2] = {static_cast<float>(v[i].real()), static_cast<float>(v[i].imag())};
      std::memcpy(&b[i * 8], p, 8);
    } else {
      const uint16_t p[2] = {to_half(static_cast<float>(v[i].real())), to_half(static_cast<float>(v[i].imag()))};
      std::memcpy(&b[i * 4], p, 4);
    }
  }
  return b;
}
inline std::vector<std::complex<double>> unpack(const std::vector<unsigned char>& b, Dtype d) {
  const size_t n = b.size() / bytes_per(d);
  std::vector<std::complex<double>> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (d == Dtype::F64) {
      double p[2];
      std::memcpy(p, &b[i * 16], 16);
      v[i] = {p[0], p[1]};
    } else if (d == Dtype::F32) {
      float p[2];
      std::memcpy(p, &b[i * 8], 8);
      v[i] = {p[0], p[1]};
    } else {
      uint16_t p[2];
      std::memcpy(p, &b[i * 4], 4);
      v[i] = {from_half(p[0]), from_half(p[1])};
    }
  }
  return v;
}
// The values as the device sees them after the store to precision d.
inline std::vector<std::complex<double>> rounded(const std::vector<std::complex<double>>& v, Dtype d) {
  return unpack(pack(v, d), d);
}

// Direct DFT in long double: sign -1 forward, +1 inverse, times scale.
inline std::vector<cld> direct_dft(const std::complex<double>* x, int n, int sign, long double scale) {
  std::vector<cld> y(n);
  const long double w = 2.0L * 3.14159265358979323846264338327950288L / n;
  for (int k = 0; k < n; ++k) {
    cld acc = 0;
    for (int j = 0; j < n; ++j) {
      const long long e = (static_cast<long long>(j) * k) % n;
      acc += cld(x[j].real(), x[j].imag()) * cld(std::cos(w * e), sign * std::sin(w * e));
    }
    y[k] = acc * scale;
  }
  return y;
}

// max |got - want| / max |want| over the n values.
inline double rel_err(const std::complex<double>* got, const std::vector<cld>& want) {
  long double num = 0, den = 0;
  for (size_t k = 0; k < want.size(); ++k) {
    if (!std::isfinite(got[k].real()) || !std::isfinite(got[k].imag())) return INFINITY;
    num = std::max(num, std::abs(cld(got[k].real(), got[k].imag()) - want[k]));
    den = std::max(den, std::abs(want[k]));
  }
  return static_cast<double>(den > 0 ? num / den : num);
}

}  // namespace reg_fixtures
