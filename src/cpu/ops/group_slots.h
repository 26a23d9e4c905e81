// Group transforms take every input slot of a thread's record; slots a
// partial group leaves unused are cleared, so what an earlier call left there
// (a NaN, denormals) never runs through the transform, whose spectra of those
// slots are dropped anyway.
#pragma once
#include <algorithm>

#include "cpu/framing.h"
#include "cpu/real_fft.h"

namespace orvane::cpu {

template <typename T>
inline void clear_tail_slots(RealFFT<T>& fft, int used) {
  if (used < fft.group())
    std::fill(fft.in(used), fft.in(0) + static_cast<size_t>(fft.group()) * fft.n(), T(0));
}

// Loads the windowed frames f0 .. f0 + count - 1 of a (batch, n) signal, frames
// numbered item by item (nf per item), into the record's input slots, and
// clears the slots a partial group leaves unused.
template <typename T>
inline void load_frame_group(RealFFT<T>& fft, const T* y, int64_t n, int64_t nf, int64_t f0,
                             int count, int hop, int64_t pad, const T* win, int n_fft,
                             PadMode pad_mode) {
  for (int g = 0; g < count; ++g) {
    const int64_t i = f0 + g, b = i / nf, t = i - b * nf;
    load_frame(y + b * n, n, t * hop - pad, win, n_fft, pad_mode, fft.in(g));
  }
  clear_tail_slots(fft, count);
}

}  // namespace orvane::cpu
