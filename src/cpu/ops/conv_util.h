// Pieces shared by the FFT convolutions: scratch sizing, the row moves, the
// vectorised spectrum product and the blocked row pipeline.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/fft/fft.h"
#include "cpu/real_fft.h"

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

// The same for a source whose samples lie `step` elements apart.
template <typename E>
inline void place_row(const E* src, int64_t step, int64_t len, int64_t off, int64_t nf, E* dst) {
  if (step == 1) return place_row(src, len, off, nf, dst);
  if (off > 0) std::memset(static_cast<void*>(dst), 0, size_t(off) * sizeof(E));
  for (int64_t j = 0; j < len; ++j) dst[off + j] = src[j * step];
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
    const __m256d are = _mm256_movedup_pd(va);       // ar ar
    const __m256d aim = _mm256_permute_pd(va, 0xF);  // ai ai
    const __m256d bsw = _mm256_permute_pd(vb, 0x5);  // bi br
    _mm256_storeu_pd(pa + 2 * i, _mm256_fmaddsub_pd(vb, are, _mm256_mul_pd(bsw, aim)));
  }
  for (; i < count; ++i) {
    const double ar = a[i].real(), ai = a[i].imag(), br = b[i].real(), bi = b[i].imag();
    a[i] = {std::fma(br, ar, -(bi * ai)), std::fma(bi, ar, br * ai)};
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
    a[i] = {std::fma(br, ar, -(bi * ai)), std::fma(bi, ar, br * ai)};
  }
}

// The transforms of one row type: real rows through the real FFT (nf/2 + 1
// bins), complex rows through the complex FFT (nf bins).
template <typename E>
struct RowFFT {
  using T = E;
  using C = std::complex<E>;
  static int64_t bins(int64_t nf) { return nf / 2 + 1; }
  static void forward(const E* x, C* X, int64_t rows, int nf) { cpu_engine::rfft<T>(x, X, rows, nf); }
  static void inverse(const C* X, E* x, int64_t rows, int nf) { cpu_engine::irfft<T>(X, x, rows, nf); }
  // Rows per block: the per-thread real-FFT records' group rule.
  static int64_t block_rows(int nf) { return RealFFT<T>::group_for(nf); }
};

template <typename T>
struct RowFFT<std::complex<T>> {
  using E = std::complex<T>;
  using C = std::complex<T>;
  static int64_t bins(int64_t nf) { return nf; }
  static void forward(const E* x, C* X, int64_t rows, int nf) {
    cpu_engine::fft_c2c<T>(x, X, rows, nf, false);
  }
  static void inverse(const C* X, E* x, int64_t rows, int nf) {
    cpu_engine::fft_c2c<T>(X, x, rows, nf, true);
  }
  // The same rule for complex rows, twice as wide.
  static int64_t block_rows(int nf) {
    return std::max(1, RealFFT<T>::group_for(nf) / (nf >= 32 ? 2 : 1));
  }
};

// Circular convolution (length nf) of R rows with their kernels, in blocks
// of rows fixed by the length alone, each block padded, transformed,
// multiplied, inverted and handed on by one thread.  The blocks run on the
// process pool with the engine serial inside them, so the two pools never
// compete for cores, a block stays in cache from padding to output, and
// every row is transformed in the same batch whatever the thread budget.
//   fill_a(r, dst): padded row r of the first operand (nf elements).
//   fill_b(q, dst): padded kernel row q.
//   sink(r, res):   the nf-element result of row r.
// paired: row r takes kernel row r; otherwise every row takes kernel row 0.
template <typename E, typename FillA, typename FillB, typename Sink>
void blocked_circular_conv(int64_t R, int64_t nf, bool paired, const FillA& fill_a,
                           const FillB& fill_b, const Sink& sink) {
  using F = RowFFT<E>;
  using C = typename F::C;
  if (R <= 0) return;
  const int n = int(nf);
  const int64_t bins = F::bins(nf);
  const int64_t B = std::min<int64_t>(R, F::block_rows(n));
  const int64_t blocks = (R + B - 1) / B;
  // A shared kernel is transformed once, up front.
  HostBufT<C> K(paired ? 0 : bins);
  if (!paired) {
    HostBufT<E> kb(scratch_count<E>(1, nf));
    fill_b(int64_t(0), kb.data());
    F::forward(kb.data(), K.data(), 1, n);
  }
  const size_t span = scratch_count<E>(B, nf), spec = scratch_count<C>(B, bins);
  parallel_for(blocks, 1, [&](int64_t k0, int64_t k1) {
    cpu_engine::SerialFFTGuard serial;
    HostBufT<E> pa(span), pb(paired ? span : 0);
    HostBufT<C> Fa(spec), Fb(paired ? spec : 0);
    for (int64_t k = k0; k < k1; ++k) {
      const int64_t r0 = k * B, rows = std::min(B, R - r0);
      for (int64_t i = 0; i < rows; ++i) fill_a(r0 + i, pa.data() + i * nf);
      F::forward(pa.data(), Fa.data(), rows, n);
      if (paired) {
        for (int64_t i = 0; i < rows; ++i) fill_b(r0 + i, pb.data() + i * nf);
        F::forward(pb.data(), Fb.data(), rows, n);
      }
      for (int64_t i = 0; i < rows; ++i)
        spectrum_mul(Fa.data() + i * bins, paired ? Fb.data() + i * bins : K.data(), bins);
      // The padded rows are spent: the inverse lands there.
      F::inverse(Fa.data(), pa.data(), rows, n);
      for (int64_t i = 0; i < rows; ++i) sink(r0 + i, pa.data() + i * nf);
    }
  });
}

}  // namespace orvane::cpu::conv_detail
