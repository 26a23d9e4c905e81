// Process-wide trigonometric tables of the FFT engine.
#pragma once
#include <complex>
#include <vector>

#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

// exp(-2*pi*i*k/n) for k < n, in double for both element types.  Built on
// first request; the reference stays valid for the life of the process.
const std::vector<std::complex<double>>& twiddle_cache(int n);

// Twiddles of the real split and merge steps of length n: w[2k] =
// cos(2*pi*k/n) and w[2k+1] = -sin(2*pi*k/n), k <= n/2, interleaved like the
// complex values they multiply (one value per bin: the steps stream the
// table beside the data, and long rows are bound by that traffic).  Long
// tables sit on huge pages: the fused sweeps read them in many short runs
// far apart.
template <typename T>
struct SplitTw {
  std::vector<T, ScratchAlloc<T>> w;
};

template <typename T>
const SplitTw<T>& split_tw(int n);

}  // namespace orvane::cpu_engine
