// What the batched FFT drivers allocate besides the caller's rows, counted
// before a call allocates anything: the work rows of the four-step and
// Bluestein routes on the device and, for a Bluestein length met the first
// time, the tables built on the host and copied to the device.  Each count
// walks the route the driver takes and adds the sizes its allocations use.
#pragma once
#include <cstdint>

#include "bindings/memory_need.h"

namespace orvane::cuda {

// B complex rows of N points computed in double (dbl) or float on device
// dev_id (made current), as fft_raw_t runs them.
void fft_add_work_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool dbl, bool inverse,
                       int dev_id);

// B real rows of N points, as real_fft_raw_t runs them (half_io: float
// compute on half-precision rows, whose Bluestein lengths take the global
// path).
void real_fft_add_work_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool dbl, bool inverse,
                            int dev_id, bool half_io = false);

}  // namespace orvane::cuda
