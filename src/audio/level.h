// Peak magnitude and RMS level of a run of float samples.
#pragma once
#include <cstdint>

namespace orvane::audio {

// Peak |x| and sum of x^2 of n samples: 8192-sample blocks accumulate in
// float lanes and only the block sums are promoted to double; the tail after
// the last whole block is accumulated in double.
void level_kernel(const float* p, int64_t n, float* peak_out, double* sumsq_out);

// Peak and RMS of n samples (both 0 for n <= 0).  Splits inputs of 4M
// samples and more over the thread pool, at least 2M samples per part.
void measure_level(const float* p, int64_t n, double* peak_out, double* rms_out);

}  // namespace orvane::audio
