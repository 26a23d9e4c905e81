/*
 * Runs the four-step FFT as two kernels per slice of rows, with an intermediate buffer between
 * them. The plan supplies both keys and geometries, the kernels are fetched first, and then each
 * slice goes through stage 1 into the buffer and stage 2 out of it. Both launches use the caller's
 * stream, which keeps them in order.
 */
#include "cuda/raw/four_step_raw.h"

#include <algorithm>

#include "codegen/backend.h"
#include "codegen/fft/four_step.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/raw/gen_count.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

// Holds one slice at most, in the compute type even when the I/O is half precision.
WorkRows four_step_work(int64_t B, int N, Dtype dt) {
  return {std::min<int64_t>(B, kMaxGridY), N, static_cast<size_t>(codegen::cbytes_of(dt))};
}

// Uses the same four_step_work as the driver's allocation, so the count and the buffer agree.
void four_step_add_need(cpu::MemoryNeed& dev, int64_t B, int N, Dtype dt) {
  four_step_work(B, N, dt).add_to(dev, "four-step work rows (rows, n) =");
  fft_lut_need(dev, N, 0, dt == Dtype::F64);
}

template <typename T>
void fft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id, uintptr_t stream,
                      Dtype io_in, Dtype io_out) {
  static const codegen::CudaBackend be_fs;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CUdevice dev = ensure_context(dev_id);
  const int cap = device_smem_cap(dev);
  const bool aligned = xp % 16 == 0 && outp % 16 == 0;
  const FourStepPlan p = four_step_plan(N, dt, cap, io_in, io_out, inverse, aligned);
  const CUfunction f1 = cached_fn(p.key1, dev, counted([&] {
    return codegen::emit_fft_factor(N, p.n1, p.n2, false, p.T1, p.tpf1, dt, be_fs, inverse, p.io_in, aligned);
  }), "orvane_fft");
  const CUfunction f2 = cached_fn(p.key2, dev, counted([&] {
    return codegen::emit_fft_factor(N, p.n1, p.n2, true, p.T2, p.tpf2, dt, be_fs, inverse, p.io_out, aligned);
  }), "orvane_fft");
  // Comes after the kernel lookups, so an empty batch still resolves both kernels but allocates
  // and launches nothing.
  if (B <= 0) return;
  CUdeviceptr tw = fft_lut<T>(N, 0);
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const int64_t slice = std::min<int64_t>(B, kMaxGridY);
  const int64_t cb = codegen::cbytes_of(dt);
  // One slice of intermediate rows: the slices run one after the other on
  // the stream, so the next slice may reuse it.
  DBuf mid(four_step_work(B, N, dt).bytes(), s);
  // Half-precision complex values take 4 bytes; input and output strides are separate because
  // their types may differ.
  const int64_t in_row = N * static_cast<int64_t>(p.io_in == Dtype::F16 ? 4 : cb);
  const int64_t out_row = N * static_cast<int64_t>(p.io_out == Dtype::F16 ? 4 : cb);
  for (int64_t off = 0; off < B; off += slice) {
    // The last slice may be shorter; rows is the grid's y size, hence the cap at kMaxGridY.
    int rows = static_cast<int>(std::min<int64_t>(slice, B - off));
    CUdeviceptr x = xp + off * in_row, m = mid.p, o = outp + off * out_row;
    void* a1[] = {&x, &m, &tw, &rows};
    launch(f1, static_cast<unsigned>(p.n1 / p.T1), static_cast<unsigned>(rows), static_cast<unsigned>(p.tpf1),
           static_cast<unsigned>(p.s1), a1, "orvane_fft", s);
    // Only this stage writes the output, after stage 1 has read the slice's input.
    void* a2[] = {&m, &o, &tw, &rows};
    launch(f2, static_cast<unsigned>(p.n2 / p.T2), static_cast<unsigned>(rows), static_cast<unsigned>(p.tpf2),
           static_cast<unsigned>(p.s2), a2, "orvane_fft", s);
  }
}

// The template body is visible only here, so other files link against these two instantiations.
template void fft_factor_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype, Dtype);
template void fft_factor_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype, Dtype);

}  // namespace orvane::cuda
