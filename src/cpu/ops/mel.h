// Mel spectrogram: band sums of the magnitude or power spectrum of every
// STFT frame, linear or in decibels.
#pragma once
#include <cstdint>
#include <vector>

#include "cpu/band.h"
#include "cpu/types.h"

namespace orvane::cpu {

// out receives batch * frames * bands.size() values ordered
// [batch][frame][band].  power == 1.0 sums magnitudes, anything else squared
// magnitudes; Output::DB gives 10 log10(sum + eps), any other mode the sum.
template <typename T>
void mel_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                 const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                 PadMode pad_mode, Output mode, double power, double eps, T* out);

}  // namespace orvane::cpu
