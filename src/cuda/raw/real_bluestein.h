// Planning of the one-kernel Bluestein real FFT (one row per transform: an
// odd row as a convolution pruned to its (N + 1) / 2 bins over a smooth
// length, an even one as the complex row of its N/2 sample pairs): transform and padded lengths, threads, shared
// bytes and route key, or the global-memory path when a row does not fit one
// block.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/types.h"

namespace orvane::cuda {

struct RealBluesteinPlan {
  bool global = false;
  int N = 0, L = 0, M = 0, tpf = 0;  // L: the complex transform's length
  int K = 0;  // odd N: the pruned convolution's bins, (N + 1) / 2
  int64_t shared = 0;
  std::string key;
};

RealBluesteinPlan real_bluestein_plan(int N, bool inverse, codegen::Dtype dt, int64_t cap);

}  // namespace orvane::cuda
