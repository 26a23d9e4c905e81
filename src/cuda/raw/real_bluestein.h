// Planning of the pair-mode Bluestein real FFT: padded length, threads,
// shared bytes and route key, or the global-memory path when a row does not
// fit one block.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/types.h"

namespace orvane::cuda {

struct RealBluesteinPlan {
  bool global = false;
  int N = 0, M = 0, tpf = 0;
  int64_t shared = 0;
  std::string key;
};

RealBluesteinPlan real_bluestein_plan(int N, bool inverse, codegen::Dtype dt, int64_t cap);

}  // namespace orvane::cuda
