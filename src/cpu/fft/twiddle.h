// Process-wide trigonometric tables of the FFT engine.
#pragma once
#include <complex>
#include <vector>

#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

// exp(-2*pi*i*k/n) for k < n, in double for both element types.  Built on
// first request; the reference stays valid for the life of the process.
const std::vector<std::complex<double>>& twiddle_cache(int n);

// Twiddles of the real split and merge steps of length n, exp(-2 pi i k / n)
// for the bins k <= n/2.  Short rows keep one value per bin, w[2k] = cos
// and w[2k+1] = -sin(2 pi k / n), interleaved like the complex values they
// multiply: the steps stream the table beside the data.  Long rows, where
// that stream would come from far caches and add a quarter to the traffic
// of the sweep it rides on, derive them: with L = 2^shift, the twiddle of
// bin k is lo(k - hL) * hi(h), h = (k - 1) / L, from a low table of L + 8
// bins (w: the cosines, each twice, then the sines likewise, the form
// cvec::cmulv takes) and a high table of (cos, sin) pairs (hi), both far
// smaller than L1.  split_kernels.h reads both forms.
template <typename T>
struct SplitTw {
  std::vector<T, ScratchAlloc<T>> w;
  std::vector<T> hi;
  int shift = 0;  // 0: the full table
  int lo_bins = 0;  // derived: bins of the low table
};

template <typename T>
const SplitTw<T>& split_tw(int n);

}  // namespace orvane::cpu_engine
