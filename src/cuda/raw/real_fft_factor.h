// The real FFT of long even rows through a complex four-step FFT of half
// the length: forward by stage 1 and the fused mirror stage, or by the whole
// complex FFT and the split kernel; inverse by the Hermitian fold and the
// inverse complex FFT.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "bindings/memory_need.h"
#include "codegen/types.h"
#include "cuda/raw/work_rows.h"

namespace orvane::cuda {

struct RealFactorPlan {
  int N = 0, M = 0;
  codegen::Dtype dt{}, io{};
  bool fused = false;
  // Fused forward: the split of M, tiles, threads, shared bytes, keys.
  int m1 = 0, m2 = 0, T1 = 1, T2 = 1, tpf1 = 128, tpf2 = 128;
  int64_t s1 = 0, s2 = 0;
  std::string key1, key2;
  std::string key_split, key_pack;
};

// Pure: the fused pair is planned for forward transforms when `fused_on`, M
// has a split, m2 is even and the second stage's shared memory fits `cap`.
RealFactorPlan real_fft_factor_plan(int N, codegen::Dtype dt, int64_t cap, codegen::Dtype io, bool inverse,
                                    bool aligned, bool fused_on);

// The half-length complex rows the driver keeps for B rows of plan p: one
// slice on the fused route, every row otherwise.
WorkRows real_fft_factor_rows(const RealFactorPlan& p, int64_t B);

// What the driver allocates for B rows of plan p: those rows and, off the
// fused route, the work of the complex four-step FFT of M.
void real_fft_factor_add_need(cpu::MemoryNeed& dev, const RealFactorPlan& p, int64_t B);

// Whether ORVANE_RFFT_FUSED allows the fused pair (read once).
bool real_fft_fused_on();

}  // namespace orvane::cuda
