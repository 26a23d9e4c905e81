/*
 * Reduces each frame of a batch of signals to one row of band sums. The frames of all items share
 * one running number, and parallel_for hands out ranges of it. Each part loads a group of frames
 * into its thread's FFT record, transforms them together, turns each spectrum into magnitudes or
 * powers, and lets band_sums fold that row into the output, where decibels are applied last. Parts
 * write separate output rows and otherwise use their own buffers.
 */
#include "cpu/ops/mel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>

#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/ops/spectrum_rows.h"
#include "cpu/ops/group_slots.h"
#include "cpu/real_fft.h"

namespace orvane::cpu {
namespace {

// o[m] = sum over the bins of band m, in ascending bin order, of w * p.  A
// single band's sum is one chain of dependent multiply-adds, so eight bands
// run side by side over the bins they have in common.
template <typename T>
void band_sums(const std::vector<Band<T>>& bands, const T* p, T* o) {
  constexpr int K = 8;
  const int n_mels = static_cast<int>(bands.size());
  int m = 0;
  // With 19 bands this loop takes bands 0 to 15 in two passes and the scalar loop below takes 16
  // to 18.
  for (; m + K <= n_mels; m += K) {
    const T* w[K];
    const T* x[K];
    size_t len[K];
    size_t common = SIZE_MAX;
    T acc[K];
    for (int q = 0; q < K; ++q) {
      // Nothing checks the band against the row, so start + w.size() must not exceed the bins held
      // in p.
      const Band<T>& b = bands[m + q];
      w[q] = b.w.data();
      x[q] = p + b.start;
      len[q] = b.w.size();
      common = std::min(common, len[q]);
      acc[q] = T(0);
    }
    for (size_t j = 0; j < common; ++j) {
#pragma GCC unroll 8
      // The same fused steps in the same bin order as the scalar loops, so a band's sum does not
      // depend on its place in the list.
      for (int q = 0; q < K; ++q) acc[q] = std::fma(w[q][j], x[q][j], acc[q]);
    }
    // Longer bands continue from their partial sums: lengths 3 and 5 give common = 3, leaving bins
    // 3 and 4 of the second.
    for (int q = 0; q < K; ++q) {
      T a = acc[q];
      for (size_t j = common; j < len[q]; ++j) a = std::fma(w[q][j], x[q][j], a);
      o[m + q] = a;
    }
  }
  for (; m < n_mels; ++m) {
    const Band<T>& b = bands[m];
    const T* x = p + b.start;
    T a = 0;
    for (size_t j = 0; j < b.w.size(); ++j) a = std::fma(b.w[j], x[j], a);
    o[m] = a;
  }
}

}  // namespace

template <typename T>
void mel_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                 const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                 PadMode pad_mode, Output mode, double power, double eps, T* out) {
  using C = std::complex<T>;
  const int half = n_fft / 2 + 1;
  const int n_mels = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = batch * nf;
  const bool mag = power == 1.0, db = mode == Output::DB;
  const T eps_t = static_cast<T>(eps);
  if (n_mels == 0) return;

  parallel_for(total, chunk_grain(n_fft, total), [&](int64_t first, int64_t last) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int G = fft.group();
    // Sized for G spectra even if fewer frames remain, since forward_group writes every slot.
    std::vector<C> spec(static_cast<size_t>(G) * half);
    std::vector<T> pw(half);
    for (int64_t f0 = first; f0 < last; f0 += G) {
      const int c = static_cast<int>(std::min<int64_t>(G, last - f0));
      load_frame_group(fft, y, n, nf, f0, c, hop, pad, win.data(), n_fft, pad_mode);
      fft.forward_group(spec.data(), half);
      for (int g = 0; g < c; ++g) {
        const C* s = spec.data() + static_cast<size_t>(g) * half;
        if (mag)
          magnitude_row(s, half, pw.data());
        else
          power_row(s, half, pw.data());
        T* o = out + (f0 + g) * n_mels;
        band_sums(bands, pw.data(), o);
        // Runs after the summation, so eps is added once per band, not per bin.
        if (db) db_row(o, n_mels, eps_t);
      }
    }
  });
}

template void mel_forward<float>(const float*, int64_t, int64_t, const std::vector<float>&,
                                 const std::vector<Band<float>>&, int, int, bool, PadMode, Output,
                                 double, double, float*);
template void mel_forward<double>(const double*, int64_t, int64_t, const std::vector<double>&,
                                  const std::vector<Band<double>>&, int, int, bool, PadMode,
                                  Output, double, double, double*);

}  // namespace orvane::cpu
