// Pure planning of the Bluestein transforms: the gate, the padded length, the
// shared-memory fit, the thread shape and the route keys.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/types.h"

namespace orvane::cuda {

// Lengths the GPU drivers send to Bluestein: not a power of two and largest
// prime factor above 6 log2(2N).
bool bluestein_gpu_gate(int N);
// Same for the real drivers, false for n <= 3.
bool real_fft_bluestein_ok(int n);
// Smallest power of two >= 16 and >= 2N - 1.
int bluestein_gpu_M(int N);
// The smallest multiple of 8 >= 16 and >= need with no prime factor above
// 5, so that the inner transforms run as radix passes without a Rader stage.
int smooth_bluestein_M(int64_t need);
// Convolution length of a pruned odd real row of N: the smooth length >=
// N + (N - 1) / 2.
int real_bluestein_gpu_M(int N);
// Shared bytes of one padded row of the one-kernel path.
int64_t bluestein_row_bytes(int M, codegen::Dtype dt);

struct BluesteinPlan {
  bool global = false;  // three element-wise kernels around two four-step FFTs
  int N = 0, M = 0, tpf = 0, rpb = 1;
  int64_t shared = 0;
  std::string key;      // "cblue_..." or, on the global path, "cgbpre_..."
  std::string key_mul, key_post;
};

// io F16 always takes the global path.  `in_place` marks a launch whose
// input and output are one buffer (one-kernel path only: "_ip").
BluesteinPlan bluestein_plan(int N, bool inverse, codegen::Dtype dt, codegen::Dtype io, int kind, int64_t cap,
                             bool in_place);

}  // namespace orvane::cuda
