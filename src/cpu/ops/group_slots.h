// Group transforms take every input slot of a thread's record, and the
// engine may pair rows; slots a partial group leaves unused are cleared so a
// frame's spectrum never depends on what an earlier call left beside it.
#pragma once
#include <algorithm>

#include "cpu/real_fft.h"

namespace orvane::cpu {

template <typename T>
inline void clear_tail_slots(RealFFT<T>& fft, int used) {
  if (used < fft.group())
    std::fill(fft.in(used), fft.in(0) + static_cast<size_t>(fft.group()) * fft.n(), T(0));
}

}  // namespace orvane::cpu
