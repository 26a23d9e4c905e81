// Bluestein drivers of the complex FFT: one shared-memory kernel per row
// group, or three element-wise kernels around two four-step FFTs.
#pragma once
#include <cstdint>
#include <utility>

#include <cuda.h>

#include "bindings/memory_need.h"
#include "codegen/types.h"
#include "cuda/raw/work_rows.h"

namespace orvane::cuda {

// Device chirp (N values) and filter spectrum (M values) of (N, M, direction)
// on the current device. K > 0 prunes the convolution to K bins of a real
// row (forward: K outputs from N inputs; inverse: N outputs from K inputs):
// the filter then holds only the lags that reach them, so M >= N + K - 1
// suffices.
template <typename T>
std::pair<CUdeviceptr, CUdeviceptr> bluestein_gpu_tables(int N, int M, bool inverse, int K = 0);

// What the tables of (N, M, direction) in dt take while they are built on
// the host (the chirp, the filter and its spectrum) and their copies on the
// current device; nothing when the device holds them already.
void bluestein_add_table_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int N, int M, bool inverse,
                              codegen::Dtype dt, int K = 0);

// The padded work rows of the global path for B rows: one slice of at most
// 65535 rows, reused by the next.
WorkRows bluestein_global_work(int64_t B, int M, codegen::Dtype dt);

// Everything the global path allocates for B rows of N: its work rows, the
// four-step work of its M-point FFTs and the tables.
void bluestein_global_add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool inverse,
                               codegen::Dtype dt);

// Complex rows; xp may equal outp.
template <typename T>
void bluestein_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id, uintptr_t stream);

// The global path's launches over B rows: orvane_bgpre from the rows at xp
// (in_row bytes apart) into M-point work rows, the forward M-point FFT, the
// filter's multiply, the inverse FFT and orvane_bgpost (count values a row,
// out_row bytes apart, at outp).  Rows beyond the grid's y limit run in
// further slices, which reuse the work rows (same stream).
template <typename T>
void bluestein_global_slices_t(CUfunction fpre, CUfunction fmul, CUfunction fpost, CUdeviceptr bch, CUdeviceptr filt,
                               uintptr_t xp, uintptr_t outp, int64_t B, int M, int count, int64_t in_row,
                               int64_t out_row, T scale, int dev_id, uintptr_t stream);

// kind 0 complex, 1 real to half spectrum, 2 half spectrum to real; io F16
// for half elements, anything else for elements of T.  Any B: rows beyond the
// grid's y limit run in further slices.
template <typename T>
void bluestein_global_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int kind, int dev_id,
                            uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
