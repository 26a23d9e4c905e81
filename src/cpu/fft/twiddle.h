// Process-wide trigonometric tables of the FFT engine.
#pragma once
#include <complex>
#include <vector>

namespace orvane::cpu_engine {

// exp(-2*pi*i*k/n) for k < n, in double for both element types.  Built on
// first request; the reference stays valid for the life of the process.
const std::vector<std::complex<double>>& twiddle_cache(int n);

// Twiddles of the real split and merge steps of length n, every value
// stored twice so one vector load gives consecutive bins lane by lane.
template <typename T>
struct SplitTw {
  std::vector<T> cr;   // cos(2*pi*k/n)
  std::vector<T> si;   // -sin(2*pi*k/n)
  std::vector<T> nsi;  // +sin(2*pi*k/n), exactly -si
};

template <typename T>
const SplitTw<T>& split_tw(int n);

}  // namespace orvane::cpu_engine
