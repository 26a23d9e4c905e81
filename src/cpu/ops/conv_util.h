// Pieces shared by the FFT convolutions: scratch sizing, the row moves and the
// vectorised spectrum product.
#pragma once
#include <immintrin.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvane::cpu::conv_detail {

// rows * len elements of E, refused before the multiplication can overflow.
template <typename E>
inline size_t scratch_count(int64_t rows, int64_t len) {
  const uint64_t limit = std::numeric_limits<int64_t>::max() / sizeof(E);
  if (rows < 0 || len < 0 || (len > 0 && uint64_t(rows) > limit / uint64_t(len)))
    throw std::length_error("cannot create std::vector larger than max_size()");
  return size_t(rows) * size_t(len);
}

// dst[0, nf) = zeros, then src[0, len) at offset off (off + len <= nf).
template <typename E>
inline void place_row(const E* src, int64_t len, int64_t off, int64_t nf, E* dst) {
  if (off > 0) std::memset(static_cast<void*>(dst), 0, size_t(off) * sizeof(E));
  if (len > 0) std::memcpy(static_cast<void*>(dst + off), src, size_t(len) * sizeof(E));
  const int64_t tail = nf - off - len;
  if (tail > 0) std::memset(static_cast<void*>(dst + off + len), 0, size_t(tail) * sizeof(E));
}

// a[i] *= b[i] for i < count: plain complex product, no conjugation.
inline void spectrum_mul(std::complex<double>* a, const std::complex<double>* b, int64_t count) {
  double* pa = reinterpret_cast<double*>(a);
  const double* pb = reinterpret_cast<const double*>(b);
  int64_t i = 0;
  for (; i + 2 <= count; i += 2) {
    const __m256d va = _mm256_loadu_pd(pa + 2 * i);
    const __m256d vb = _mm256_loadu_pd(pb + 2 * i);
    const __m256d are = _mm256_movedup_pd(va);          // ar ar
    const __m256d aim = _mm256_permute_pd(va, 0xF);     // ai ai
    const __m256d bsw = _mm256_permute_pd(vb, 0x5);     // bi br
    _mm256_storeu_pd(pa + 2 * i, _mm256_fmaddsub_pd(vb, are, _mm256_mul_pd(bsw, aim)));
  }
  for (; i < count; ++i) {
    const double ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
    a[i] = {std::fma(ar, br, -ai * bi), std::fma(ai, br, ar * bi)};
  }
}

inline void spectrum_mul(std::complex<float>* a, const std::complex<float>* b, int64_t count) {
  float* pa = reinterpret_cast<float*>(a);
  const float* pb = reinterpret_cast<const float*>(b);
  int64_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256 va = _mm256_loadu_ps(pa + 2 * i);
    const __m256 vb = _mm256_loadu_ps(pb + 2 * i);
    const __m256 are = _mm256_moveldup_ps(va);
    const __m256 aim = _mm256_movehdup_ps(va);
    const __m256 bsw = _mm256_permute_ps(vb, 0xB1);
    _mm256_storeu_ps(pa + 2 * i, _mm256_fmaddsub_ps(vb, are, _mm256_mul_ps(bsw, aim)));
  }
  for (; i < count; ++i) {
    const float ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
    a[i] = {std::fma(ar, br, -ai * bi), std::fma(ai, br, ar * bi)};
  }
}

}  // namespace orvane::cpu::conv_detail
