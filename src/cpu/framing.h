// Frame geometry shared by every framed operation: frame counts, mirrored
// edge indices, windowed frame loads straight from the signal, and the frames
// that cover a position (the gather form of overlap-add).
#pragma once
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cpu/types.h"

namespace orvane::cpu {

// Frames of a row of n samples; centred frames see n_fft/2 padding per side.
inline int64_t stft_frame_count(int64_t n, int n_fft, int hop_length, bool center) {
  // Callers check hop >= 1; guard anyway so no path can divide by zero.
  const int64_t hop = hop_length < 1 ? 1 : hop_length;
  if (center) return (n - (n_fft & 1)) / hop + 1;
  if (n < n_fft)
    throw std::invalid_argument("input of " + std::to_string(n) +
                                " samples is shorter than n_fft with center=False");
  return (n - n_fft) / hop + 1;
}

// Signal index read at position i under reflect padding (period 2n - 2).
// Requires n >= 1.
inline int64_t reflect_index(int64_t i, int64_t n) {
  if (n == 1) return 0;
  const int64_t period = 2 * n - 2;
  int64_t r = i % period;
  if (r < 0) r += period;
  return r < n ? r : period - r;
}

// The n_fft windowed samples of the frame starting at signal position start.
// Under Reflect an empty row reads as zeros rather than out of bounds.
template <typename T>
inline void load_frame(const T* y, int64_t n, int64_t start, const T* window, int n_fft,
                       PadMode pad_mode, T* out) {
  if (start >= 0 && start + n_fft <= n) {
    const T* s = y + start;
    for (int j = 0; j < n_fft; ++j) out[j] = s[j] * window[j];
    return;
  }
  if (pad_mode == PadMode::Reflect && n >= 1) {
    for (int j = 0; j < n_fft; ++j) out[j] = y[reflect_index(start + j, n)] * window[j];
    return;
  }
  for (int j = 0; j < n_fft; ++j) {
    const int64_t p = start + j;
    out[j] = (p >= 0 && p < n) ? y[p] * window[j] : T(0);
  }
}

// First and last frame covering padded position pos; empty when first > last.
inline std::pair<int64_t, int64_t> frame_range(int64_t pos, int n_fft, int hop, int64_t n_frames) {
  const int64_t h = hop < 1 ? 1 : hop;
  const int64_t t0 = std::max<int64_t>(0, (pos + h - n_fft) / h);
  const int64_t t1 = std::min<int64_t>(n_frames - 1, pos / h);
  return {t0, t1};
}

}  // namespace orvane::cpu

namespace orvane::cpu {

// Prepares the gradient (gre, gim) of the half spectrum of a real frame for the
// unnormalised Hermitian inverse, so that the inverse yields the transpose of
// the forward real DFT: interior bins appear twice in a Hermitian inverse and
// are halved; DC and, for even n_fft, Nyquist appear once, and their
// imaginary gradients vanish because those bins are real for every real frame.
template <typename T>
inline void pack_rfft_adjoint(const T* gre, const T* gim, int half, int n_fft, T* hre, T* him) {
  hre[0] = gre[0];
  him[0] = T(0);
  const bool even = (n_fft % 2) == 0;
  const int interior_end = even ? half - 1 : half;
  for (int k = 1; k < interior_end; ++k) {
    hre[k] = T(0.5) * gre[k];
    him[k] = T(0.5) * gim[k];
  }
  if (even) {
    hre[half - 1] = gre[half - 1];
    him[half - 1] = T(0);
  }
}

}  // namespace orvane::cpu
