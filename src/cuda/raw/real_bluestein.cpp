#include "cuda/raw/real_fft_delegates.h"

#include <algorithm>

#include "codegen/backend.h"
#include "codegen/env_switch.h"
#include "codegen/fft/rfft_bluestein.h"
#include "codegen/radix.h"
#include "cuda/context.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/bluestein_raw.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

RealBluesteinPlan real_bluestein_plan(int N, bool inverse, Dtype dt, int64_t cap) {
  RealBluesteinPlan p;
  p.N = N;
  // An even row runs as the complex row of its h = N/2 sample pairs.
  p.L = N % 2 ? N : N / 2;
  // An odd row convolves only over its (N + 1) / 2 independent bins, over a
  // smooth M (640 for 401, not 1024).
  p.K = N % 2 ? (N + 1) / 2 : 0;
  p.M = N % 2 ? real_bluestein_gpu_M(N) : bluestein_gpu_M(p.L);
  // The kernel indexes with the pad shift of its precision; this is the
  // same row size.
  p.shared = bluestein_row_bytes(p.M, dt);
  if (p.shared > cap) {
    // The global path runs the complex transform of L, unpruned, over the
    // power of two.
    p.global = true;
    p.K = 0;
    p.M = bluestein_gpu_M(p.L);
    return p;
  }
  if (codegen::env_copy("ORVANE_FFT_TPF")) {
    int tpf = 0, rpb = 0;
    codegen::fft_shape(p.M, tpf, rpb);
    p.tpf = tpf;
  } else {
    p.tpf = std::max(16, p.M > 1024 ? p.M / 16 : p.M / 32);
  }
  p.tpf = std::max(1, std::min(p.tpf, 1024));
  p.key = "crblue_" + std::to_string(N) + "_" + std::to_string(p.M) + "_" + std::to_string(static_cast<int>(dt)) +
          (inverse ? "_i" : "_f") + "_" + std::to_string(p.tpf) + "_1";
  return p;
}

template <typename T>
void bluestein_real_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                          uintptr_t stream) {
  static const codegen::CudaBackend be;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CUdevice dev = ensure_context(dev_id);
  const RealBluesteinPlan p = real_bluestein_plan(N, inverse, dt, device_smem_cap(dev));
  if (p.global) {
    bluestein_global_raw_t<T>(xp, outp, B, N, inverse, inverse ? 2 : 1, dev_id, stream, dt);
    return;
  }
  const auto [bch, filt] = bluestein_gpu_tables<T>(p.L, p.M, inverse, p.K);
  const CUfunction fn = cached_fn(p.key, dev, [&] {
    return inverse ? codegen::emit_irfft_bluestein(N, p.M, codegen::factorize(p.M), dt, p.tpf, be, 1)
                   : codegen::emit_rfft_bluestein(N, p.M, codegen::factorize(p.M), dt, p.tpf, be, 1);
  }, inverse ? "orvane_irfft" : "orvane_rfft");
  require_smem(static_cast<size_t>(p.shared), dev, "bluestein: M");
  if (B <= 0) return;
  CUdeviceptr tw = fft_lut<T>(p.M, 0), b = bch, fl = filt, x = xp, o = outp;
  T scale = inverse ? static_cast<T>(1.0 / p.L) : T(1);
  int nrows = static_cast<int>(B);
  void* args[] = {&x, &o, &tw, &b, &fl, &scale, &nrows};
  launch(fn, static_cast<unsigned>(B), 1, static_cast<unsigned>(p.tpf), static_cast<unsigned>(p.shared),
         args, inverse ? "orvane_irfft" : "orvane_rfft", reinterpret_cast<CUstream>(stream));
}

template void bluestein_real_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
template void bluestein_real_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);

}  // namespace orvane::cuda
