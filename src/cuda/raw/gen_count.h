// Count of kernel generators the FFT drivers ran (cache misses): the launch
// memo and the kernel cache must keep repeated transforms from generating.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane::cuda {

std::atomic<uint64_t>& fft_generator_calls();

// `gen` wrapped so that each run is counted.
template <typename F>
std::function<std::string()> counted(F gen) {
  return [gen]() {
    fft_generator_calls().fetch_add(1, std::memory_order_relaxed);
    return gen();
  };
}

}  // namespace orvane::cuda
