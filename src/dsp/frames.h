// Checked STFT frame count of the GPU drivers.
#pragma once
#include <cstdint>

namespace orvane {

// 1 + (L + 2 pad - n_fft) / hop.  Refuses (std::invalid_argument, prefixed
// with op) a pad not below L, a padded signal shorter than n_fft, and sizes
// that cannot make frames: n_fft or hop below 1, negative L or pad, or a
// count above INT32_MAX.
int stft_frames_checked(int64_t L, int n_fft, int hop, int pad, const char* op);

}  // namespace orvane
