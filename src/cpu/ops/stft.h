// Short-time Fourier transform of a batch of real rows, written frame by
// frame as complex bins, magnitudes, powers or decibels.
#pragma once
#include <cstdint>
#include <vector>

#include "cpu/types.h"

namespace orvane::cpu {

// y holds batch rows of n samples; win holds n_fft samples.  out_ receives
// batch * frames * (n_fft/2 + 1) values ordered [batch][frame][bin]: complex
// T for Output::Complex, T otherwise.  Callers guarantee hop >= 1 and
// n_fft >= 1; a non-centred row shorter than n_fft throws invalid_argument.
template <typename T>
void stft_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win, int n_fft,
                  int hop, bool center, PadMode pad_mode, Output mode, double eps, void* out_);

}  // namespace orvane::cpu
