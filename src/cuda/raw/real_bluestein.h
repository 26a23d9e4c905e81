// Planning of the Bluestein real FFT, one row per transform: an odd row as a
// convolution pruned to its (N + 1) / 2 bins over a smooth length, an even
// one as the complex row of its N/2 sample pairs. One block per row where
// the padded row fits its shared memory, else (and for half-precision I/O)
// the global-memory path: element-wise kernels around two four-step FFTs of
// the same M.
#pragma once
#include <cstdint>
#include <string>

#include "bindings/memory_need.h"
#include "codegen/types.h"

namespace orvane::cuda {

struct RealBluesteinPlan {
  bool global = false;
  int N = 0, L = 0, M = 0, tpf = 0;  // L: the complex transform's length
  int K = 0;  // odd N: the pruned convolution's bins, (N + 1) / 2
  int64_t shared = 0;
  std::string key;                 // one-kernel path; global: "cgrpre_..."
  std::string key_mul, key_post;   // global path only
};

RealBluesteinPlan real_bluestein_plan(int N, bool inverse, codegen::Dtype dt, int64_t cap, bool half_io = false);

// Everything the global path allocates for B rows of the plan: its work
// rows, the four-step work of its M-point FFTs and the tables.
void real_bluestein_global_add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B,
                                    const RealBluesteinPlan& p, bool inverse, codegen::Dtype dt);

// The global path on B rows; io F16 for half elements, anything else for
// elements of T.  Any B: rows beyond the grid's y limit run in slices.
template <typename T>
void bluestein_real_global_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                                 uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
