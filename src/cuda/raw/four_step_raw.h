// The four-step complex FFT driver: rows too long for one block run as two
// stage kernels over a pooled intermediate buffer.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bindings/memory_need.h"
#include "codegen/types.h"
#include "cuda/raw/work_rows.h"

namespace orvane::cuda {

// The intermediate rows the driver allocates for B rows of N computed in
// dt: one slice of at most 65535 rows, reused by the next.
WorkRows four_step_work(int64_t B, int N, codegen::Dtype dt);
// Those rows and the twiddle table of N, added to a device count.
void four_step_add_need(cpu::MemoryNeed& dev, int64_t B, int N, codegen::Dtype dt);

// B rows of N complex values from xp (elements of io_in) to outp (io_out);
// xp may equal outp.  Asynchronous on `stream`; rows in slices of 65535.
template <typename T>
void fft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id, uintptr_t stream,
                      codegen::Dtype io_in, codegen::Dtype io_out);

}  // namespace orvane::cuda
