// The drivers a real FFT hands long or awkward lengths to, and the routing
// helpers it shares with the complex FFT driver.
#pragma once
#include <cstdint>
#include <vector>

#include "codegen/types.h"

namespace orvane::cuda {

// First e from min(hi, N) down to lo that divides N and whose cofactor
// splits into radices each dividing e (at most 16): radices [e, c1, ...].
bool np_regs_schedule(int N, int lo, int hi, std::vector<int>& radices, int& ept);
// Not a power of two, and the largest prime factor above 6 log2(2N).
bool bluestein_gpu_gate(int N);

// Two real rows per Bluestein transform in one shared-memory kernel.
template <typename T>
void bluestein_real_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                          uintptr_t stream);
// Bluestein through global memory; kind 0 complex, 1 real forward, 2 inverse.
template <typename T>
void bluestein_global_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int kind, int dev_id,
                            uintptr_t stream, codegen::Dtype io);
// Even N through a four-step complex FFT of N/2 and the split or fold.
template <typename T>
void real_fft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                           uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
