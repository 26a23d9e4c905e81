// Per-thread work records for real FFTs of one length, transforming frames
// in groups on the calling thread (used inside parallel_for parts).
#pragma once
#include <algorithm>
#include <complex>
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "cpu/fft/fft.h"

namespace orvane::cpu {

template <typename T>
class RealFFT {
 public:
  explicit RealFFT(int n) : n_(n), half_(n / 2 + 1), group_(group_for(n)) {
    slots_.assign(static_cast<size_t>(n) * group_, T(0));
  }

  int n() const { return n_; }
  int half() const { return half_; }
  int group() const { return group_; }

  // Input slot g: n samples, filled by the caller before forward_group.
  T* in(int g) { return slots_.data() + static_cast<size_t>(g) * n_; }

  // Spectrum of slot g (half() bins) to out + g*stride, for every slot.
  void forward_group(std::complex<T>* out, std::ptrdiff_t stride) {
    cpu_engine::SerialFFTGuard guard;
    if (stride == half_) {
      cpu_engine::rfft<T>(slots_.data(), out, group_, n_);
      return;
    }
    spec_.resize(static_cast<size_t>(group_) * half_);
    cpu_engine::rfft<T>(slots_.data(), spec_.data(), group_, n_);
    for (int g = 0; g < group_; ++g) {
      const std::complex<T>* s = spec_.data() + static_cast<size_t>(g) * half_;
      std::copy(s, s + half_, out + g * stride);
    }
  }

  // Unnormalised inverse of group() spectra given as real and imaginary
  // parts (row g at re + g*sstride) into signals at x + g*xstride.
  void inverse_group(const T* re, const T* im, std::ptrdiff_t sstride, T* x,
                     std::ptrdiff_t xstride) {
    cpu_engine::SerialFFTGuard guard;
    spec_.resize(static_cast<size_t>(group_) * half_);
    const T nn = static_cast<T>(n_);
    for (int g = 0; g < group_; ++g) {
      std::complex<T>* s = spec_.data() + static_cast<size_t>(g) * half_;
      for (int k = 0; k < half_; ++k)
        s[k] = nn * std::complex<T>(re[g * sstride + k], im[g * sstride + k]);
    }
    run_inverse(x, xstride, group_);
  }

  // Unnormalised inverse of `count` complex spectra (row i at Z + i*sstride).
  void inverse_group(const std::complex<T>* Z, std::ptrdiff_t sstride, T* x,
                     std::ptrdiff_t xstride, int count) {
    cpu_engine::SerialFFTGuard guard;
    spec_.resize(static_cast<size_t>(count) * half_);
    const T nn = static_cast<T>(n_);
    for (int i = 0; i < count; ++i) {
      std::complex<T>* s = spec_.data() + static_cast<size_t>(i) * half_;
      for (int k = 0; k < half_; ++k) s[k] = nn * Z[i * sstride + k];
      s[0].imag(T(0));
      if (n_ % 2 == 0) s[half_ - 1].imag(T(0));
    }
    run_inverse(x, xstride, count);
  }

  // Rows per batched transform for length n; lengths of the row route take
  // about 16384 points per group.
  static int group_for(int n) {
    constexpr int V = sizeof(T) == 8 ? 8 : 16;
    if (n <= 31) return 8 * V;
    if (cpu_engine::real_route(n) == cpu_engine::RealRoute::Row)
      return std::clamp(16384 / n, 1, 32);
    return std::clamp(V * ((65536 / V) / n), V, 8 * V);
  }

 private:
  void run_inverse(T* x, std::ptrdiff_t xstride, int count) {
    if (xstride == n_) {
      cpu_engine::irfft<T>(spec_.data(), x, count, n_);
      return;
    }
    real_.resize(static_cast<size_t>(count) * n_);
    cpu_engine::irfft<T>(spec_.data(), real_.data(), count, n_);
    for (int i = 0; i < count; ++i) {
      const T* s = real_.data() + static_cast<size_t>(i) * n_;
      std::copy(s, s + n_, x + i * xstride);
    }
  }

  int n_;
  int half_;
  int group_;
  std::vector<T> slots_;
  std::vector<std::complex<T>> spec_;
  std::vector<T> real_;
};

// The calling thread's record for length n, made on first use.
template <typename T>
RealFFT<T>& thread_plan(int n) {
  static thread_local std::unordered_map<int, std::unique_ptr<RealFFT<T>>> plans;
  auto& slot = plans[n];
  if (!slot) slot = std::make_unique<RealFFT<T>>(n);
  return *slot;
}

}  // namespace orvane::cpu
