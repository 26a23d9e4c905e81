// Planar (channels, frames) samples to interleaved frames.
#pragma once
#include <cstdint>
#include <vector>

#include "audio/simd.h"

namespace orvane::audio::py_bind {

// Frames [f0, f0 + nf) of a planar block whose channels are `stride` floats
// apart, interleaved into `out` (resized to nf * channels).
inline void interleave_range(const float* planar, int channels, int64_t stride, int64_t f0,
                             int64_t nf, std::vector<float>& out) {
  const size_t ch = static_cast<size_t>(channels);
  const size_t n = static_cast<size_t>(nf);
  out.resize(n * ch);
  const float* base = planar + f0;
  if (channels == 2) {
    interleave2(base, base + stride, out.data(), nf);
    return;
  }
  float* dst = out.data();
  for (size_t c = 0; c < ch; ++c) {
    const float* src = base + static_cast<int64_t>(c) * stride;
    for (size_t f = 0; f < n; ++f) dst[f * ch + c] = src[f];
  }
}

// All frames of a planar (channels, frames) block, interleaved into `out`
// (resized to frames * channels): out[f * channels + c] = planar[c * frames + f].
inline void interleave_planar(const float* planar, int channels, int64_t frames,
                              std::vector<float>& out) {
  interleave_range(planar, channels, frames, 0, frames, out);
}

}  // namespace orvane::audio::py_bind
