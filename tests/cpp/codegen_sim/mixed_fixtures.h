// Helpers of the shared-memory FFT kernel tests: complex rows stored as a
// device element type and read back, a long-double direct DFT reference, and
// an error measure relative to the rows' size.
#pragma once
#include <cuda.h>
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codegen/types.h"
#include "sim_run.h"

namespace mixed_test {

using orvane::codegen::Dtype;
using cld = std::complex<long double>;

inline std::uint16_t to_half(double v) {
  const _Float16 h = static_cast<_Float16>(static_cast<float>(v));
  std::uint16_t u;
  std::memcpy(&u, &h, 2);
  return u;
}
inline double from_half(std::uint16_t u) {
  _Float16 h;
  std::memcpy(&h, &u, 2);
  return static_cast<double>(h);
}

// Interleaved (re, im) values as elements of type d.
inline std::vector<unsigned char> pack(const std::vector<double>& v, Dtype d) {
  const size_t w = d == Dtype::F16 ? 2 : d == Dtype::F32 ? 4 : 8;
  std::vector<unsigned char> out(v.size() * w);
  for (size_t i = 0; i < v.size(); ++i) {
    if (d == Dtype::F16) {
      const std::uint16_t h = to_half(v[i]);
      std::memcpy(&out[i * 2], &h, 2);
    } else if (d == Dtype::F32) {
      const float f = static_cast<float>(v[i]);
      std::memcpy(&out[i * 4], &f, 4);
    } else {
      std::memcpy(&out[i * 8], &v[i], 8);
    }
  }
  return out;
}
inline std::vector<double> unpack(const unsigned char* b, size_t count, Dtype d) {
  std::vector<double> out(count);
  for (size_t i = 0; i < count; ++i) {
    if (d == Dtype::F16) {
      std::uint16_t h;
      std::memcpy(&h, b + i * 2, 2);
      out[i] = from_half(h);
    } else if (d == Dtype::F32) {
      float f;
      std::memcpy(&f, b + i * 4, 4);
      out[i] = f;
    } else {
      std::memcpy(&out[i], b + i * 8, 8);
    }
  }
  return out;
}

// Deterministic values in [-1, 1).
inline std::vector<double> noise(size_t n, std::uint64_t seed) {
  std::vector<double> v(n);
  std::uint64_t s = seed * 6364136223846793005ULL + 1442695040888963407ULL;
  for (auto& x : v) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    x = static_cast<double>(s >> 11) / 4503599627370496.0 - 1.0;
  }
  return v;
}

// Direct DFT of one interleaved row: sum_n x[n] exp(-+2 pi i n k / N) * scale.
inline std::vector<cld> direct_dft(const double* x, int N, bool inverse, long double scale) {
  const long double pi = 3.14159265358979323846264338327950288L;
  std::vector<cld> w(N);
  for (int k = 0; k < N; ++k) {
    const long double a = (inverse ? 2 : -2) * pi * k / N;
    w[k] = cld(std::cos(a), std::sin(a));
  }
  std::vector<cld> out(N);
  for (int k = 0; k < N; ++k) {
    cld acc = 0;
    long long idx = 0;
    for (int n = 0; n < N; ++n) {
      acc += cld(x[2 * n], x[2 * n + 1]) * w[idx];
      idx += k;
      if (idx >= N) idx -= N;
    }
    out[k] = acc * scale;
  }
  return out;
}

// max |got - ref| over the rms of ref: the error relative to the row's size.
inline double rel_err(const double* got, const std::vector<cld>& ref) {
  long double ss = 0, worst = 0;
  for (size_t k = 0; k < ref.size(); ++k) {
    ss += std::norm(ref[k]);
    const long double d = std::abs(cld(got[2 * k], got[2 * k + 1]) - ref[k]);
    if (!(d <= worst)) worst = d;  // NaN stays
  }
  const long double rms = std::sqrt(ss / ref.size());
  return static_cast<double>(worst / (rms > 0 ? rms : 1));
}

// Device bytes with a chosen misalignment.
using Dev = test_kernels::DevMem;

// Launch with `smem` dynamic bytes, raising the kernel's limit above 48 KiB.
inline CUresult launch(CUfunction f, unsigned grid, unsigned block, int smem, void** args) {
  if (smem > 48 * 1024) {
    const CUresult rc = cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, smem);
    if (rc != CUDA_SUCCESS) return rc;
  }
  const CUresult rc = cuLaunchKernel(f, grid, 1, 1, block, 1, 1, smem, nullptr, args, nullptr);
  if (rc != CUDA_SUCCESS) return rc;
  return cuCtxSynchronize();
}

}  // namespace mixed_test
