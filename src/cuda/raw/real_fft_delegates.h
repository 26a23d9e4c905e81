// The drivers a real FFT hands long or prime-heavy lengths to.
#pragma once
#include <cstdint>

#include "codegen/types.h"

namespace orvane::cuda {

// One real row per Bluestein transform: one block per row, or the
// global-memory path for rows too long for one.
template <typename T>
void bluestein_real_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                          uintptr_t stream);
// Even N through a four-step complex FFT of N/2 and the split or fold.
template <typename T>
void real_fft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                           uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
