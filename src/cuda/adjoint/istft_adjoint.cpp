/*
 * Carries the gradient of a synthesised signal back to the half spectra it was built from. The
 * entry point picks the precision and calls the templated driver, which checks geometry, length
 * and pointers and then takes one of two routes. Where the fused kernel does not fit the device,
 * the factored code does the work. Otherwise a first kernel spreads the signal gradient over a
 * padded scratch row per item, and a second turns that row into one spectrum per frame. The second
 * reads what the first wrote, so both are queued on the same stream in that order.
 */
#include "cuda/adjoint/istft_adjoint.h"

#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/ops/istft_adjoint.h"
#include "codegen/ops/stft_adjoint.h"
#include "cuda/adjoint/adjoint_common.h"
#include "cuda/adjoint/adjoint_staged.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::Spec;

template <class T>
void istft_adjoint_raw_t(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center, int nf,
                         const py::object& wobj, bool half_io, int dev_id, uintptr_t stream) {
  adjoint_refuse_half(half_io);
  // The inverse transform only crops its centre padding and reflects
  // nothing: a signal no longer than that padding, or empty (istft_run
  // returns both for few frames), has a gradient, zero where no sample is.
  adjoint_check_frames("istft_adjoint", n_fft, hop, n_fft / 2 + 1, nf);
  // The kernels take the length as a 32-bit int, so it has to pass this check before the narrowing
  // cast below.
  codegen::checked_int(L, "istft_adjoint: length");
  if (L < 0) throw std::invalid_argument("istft_adjoint: length must be at least 0");
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const int NB = n_fft / 2 + 1;
  // Length of the overlapped frames before cropping: 5 frames with hop 256 and n_fft 1024 give 4 *
  // 256 + 1024 = 2048. The cast keeps the product in 64 bits.
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  if (L > 0)  // an empty gradient is never read; its tensor may have no address
    check_device_ptr(gyp,
                     static_cast<size_t>(adjoint_mul(adjoint_mul(B, L, "istft_adjoint"), sizeof(T), "istft_adjoint")),
                     sizeof(T), dev_id, "istft_adjoint: gy_ptr");
  const int64_t zbytes = adjoint_mul(adjoint_mul(adjoint_mul(B, nf, "istft_adjoint"), NB, "istft_adjoint"),
                                     2 * sizeof(T), "istft_adjoint");
  check_device_ptr(gzp, static_cast<size_t>(zbytes), 2 * sizeof(T), dev_id, "istft_adjoint: gz_ptr");
  Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, false);
  if (!adjoint_fused_fits(dev, n_fft, dt, 0)) {
    ScratchPlan need("istft_adjoint");
    window_table_need<T>(need.device, wobj, n_fft, false);
    istft_adjoint_factor_add_need(need, B, n_fft, hop, nf, sizeof(T) == 8, dev_id);
    need.check_current();
    // Fetched only after the memory check, because building the table may itself allocate.
    const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
    istft_adjoint_factor_raw_t<T>(gyp, gzp, B, L, n_fft, hop, center, nf, s, dwin, dev_id, stream);
    return;
  }
  adjoint_check_batch(B, "istft_adjoint");
  RunNeed need("istft_adjoint");
  adjoint_add_fused_need<T>(need, s, B, nf, wobj);
  need.check_current();
  static const codegen::CudaBackend be;
  // Length, padding and frame count are left out of the key because they are passed at launch.
  const std::string key = "adj_istft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                          std::to_string(sizeof(T) == 8 ? 2 : 1) + "_" + std::to_string(s.win_kind) + "_d" +
                          std::to_string(dev_id);
  CUfunction fnP = cached_fn(key, dev, [&] { return codegen::emit_istft_adjoint_pre(s, be); }, "istft_adjoint_pre");
  CUfunction fnA = cached_fn(key, dev, [&] { return codegen::emit_istft_adjoint(s, be); }, "istft_adjoint");
  const int pad = center ? n_fft / 2 : 0;
  CUdeviceptr win = window_table_for<T>(wobj, n_fft, false);
  CUdeviceptr tw = adjoint_lut<T>(n_fft);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  DBuf gpad(static_cast<size_t>(adjoint_mul(adjoint_mul(B, out_len, "istft_adjoint"), sizeof(T), "istft_adjoint")), cs);
  {
    // Blocks cover 256 samples each, rounded up: 2048 samples take 8 blocks and 2049 take 9. The
    // second grid axis is the batch.
    CUdeviceptr gy = static_cast<CUdeviceptr>(gyp), gp = gpad.p;
    int l = static_cast<int>(L), p = pad, n = nf;
    long long ol = out_len;
    void* args[] = {&gy, &gp, &win, &l, &p, &n, &ol};
    launch(fnP, static_cast<unsigned>((out_len + 255) / 256), static_cast<unsigned>(B), 0, args, "istft_adjoint_pre",
           cs);
  }
  const int64_t shared = codegen::adjoint_shared_bytes(n_fft, dt, 0);
  require_smem(static_cast<size_t>(shared), dev, "istft_adjoint: n_fft");
  CUdeviceptr gp = gpad.p, gz = static_cast<CUdeviceptr>(gzp);
  int n = nf;
  long long ol = out_len;
  void* args[] = {&gp, &gz, &win, &tw, &n, &ol};
  launch(fnA, static_cast<unsigned>(nf), static_cast<unsigned>(B), static_cast<unsigned>(codegen::adjoint_tpf(n_fft)),
         static_cast<unsigned>(shared), args, "istft_adjoint", cs);
}

// Precision 2 runs in double and the rest in float; 0 also sets the half flag, which the driver
// refuses first.
void istft_adjoint_raw(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center, int nf,
                       const py::object& w, int prec, int dev_id, uintptr_t stream) {
  if (prec == 2)
    istft_adjoint_raw_t<double>(gyp, gzp, B, L, n_fft, hop, center, nf, w, false, dev_id, stream);
  else
    istft_adjoint_raw_t<float>(gyp, gzp, B, L, n_fft, hop, center, nf, w, prec == 0, dev_id, stream);
}

}  // namespace orvane::cuda
