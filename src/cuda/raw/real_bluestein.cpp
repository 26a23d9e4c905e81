/*
 * Runs real FFTs as Bluestein chirp convolutions. The plan fixes the lengths, the path and the
 * kernel keys; the run functions then fetch chirp and filter tables for that plan, get their
 * kernels from the cache and launch. The single-block entry hands over to the global path when the
 * plan says a row does not fit, and both derive M from the same planner, so tables and kernels
 * agree on it.
 */
#include "cuda/raw/real_fft_delegates.h"

#include <algorithm>

#include "codegen/backend.h"
#include "codegen/env_switch.h"
#include "codegen/fft/bluestein.h"
#include "codegen/fft/rfft_bluestein.h"
#include "codegen/fft/rfft_bluestein_global.h"
#include "codegen/radix.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/bluestein_raw.h"
#include "cuda/raw/four_step_raw.h"
#include "cuda/raw/gen_count.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

// The global path leaves shared and tpf at 0; the single-block path leaves key_mul and key_post
// empty. A row exactly as large as cap still gets one block.
RealBluesteinPlan real_bluestein_plan(int N, bool inverse, Dtype dt, int64_t cap, bool half_io) {
  RealBluesteinPlan p;
  p.N = N;
  // An even row runs as the complex row of its h = N/2 sample pairs.
  p.L = N % 2 ? N : N / 2;
  // An odd row convolves only over its (N + 1) / 2 independent bins; both
  // over a smooth M (640 for 401, not 1024; 2880 for the 1429 pairs of
  // 2858, not 4096).
  p.K = N % 2 ? (N + 1) / 2 : 0;
  // The even case needs at least 2L - 1 points so the circular convolution does not wrap onto
  // wanted outputs: L = 1429 asks for 2857. The cast keeps the doubling out of 32-bit range.
  p.M = N % 2 ? real_bluestein_gpu_M(N) : smooth_bluestein_M(2 * static_cast<int64_t>(p.L) - 1);
  const std::string d = std::to_string(static_cast<int>(dt));
  const std::string dir = inverse ? "_i" : "_f";
  // The kernel indexes with the pad shift of its precision; this is the
  // same row size.
  const int64_t row = bluestein_row_bytes(p.M, dt);
  if (half_io || row > cap) {
    // The same convolution over the same M, its FFTs four-step in global
    // memory.
    p.global = true;
    const std::string tag = std::to_string(N) + "_" + std::to_string(p.M) + "_" + d + "_" +
                            std::to_string(static_cast<int>(half_io ? Dtype::F16 : dt)) + dir;
    p.key = "cgrpre_" + tag;
    // The multiply kernel touches only the work rows, so its key omits N, direction and I/O type:
    // lengths sharing an M share the kernel.
    p.key_mul = "cgbmul_" + std::to_string(p.M) + "_" + d;
    p.key_post = "cgrpost_" + tag;
    return p;
  }
  p.shared = row;
  if (codegen::env_copy("ORVANE_FFT_TPF")) {
    int tpf = 0, rpb = 0;
    codegen::fft_shape(p.M, tpf, rpb);
    p.tpf = tpf;
  } else {
    // M = 2880 gives 180 threads and M = 640 gives 20; M = 400 would give 12 and is raised to 16.
    p.tpf = std::max(16, p.M > 1024 ? p.M / 16 : p.M / 32);
  }
  // A CUDA block holds at most 1024 threads, so M = 20480, with 1280 by the rule above, is cut to
  // 1024.
  p.tpf = std::max(1, std::min(p.tpf, 1024));
  // The kernel is generated for a given tpf, so another thread count needs its own cache entry.
  p.key = "crblue_" + std::to_string(N) + "_" + std::to_string(p.M) + "_" + d + dir + "_" + std::to_string(p.tpf) +
          "_1";
  return p;
}

void real_bluestein_global_add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B,
                                    const RealBluesteinPlan& p, bool inverse, Dtype dt) {
  if (B <= 0) return;
  bluestein_global_work(B, p.M, dt).add_to(dev, "Bluestein work rows (rows, m) =");
  four_step_add_need(dev, B, p.M, dt);  // with the M-point twiddles
  // L, M, direction and K must match what the run function passes to bluestein_gpu_tables, or the
  // count describes other tables.
  bluestein_add_table_need(host, dev, p.L, p.M, inverse, dt, p.K);
}

template <typename T>
void bluestein_real_global_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                                 uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend beg;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const bool half = io == Dtype::F16;
  const CUdevice dev = ensure_context(dev_id);
  const RealBluesteinPlan p = real_bluestein_plan(N, inverse, dt, 0, half);  // no shared memory: global
  const int M = p.M;
  const auto [bch, filt] = bluestein_gpu_tables<T>(p.L, M, inverse, p.K);
  const Dtype eio = half ? Dtype::F16 : dt;
  const CUfunction fpre = cached_fn(p.key, dev, counted([&] {
    return codegen::emit_rbluestein_gpre(N, M, dt, inverse, beg, eio);
  }), "orvane_bgpre");
  const CUfunction fmul = cached_fn(p.key_mul, dev, counted([&] {
    return codegen::emit_bluestein_gmul(M, dt, beg);
  }), "orvane_bgmul");
  const CUfunction fpost = cached_fn(p.key_post, dev, counted([&] {
    return codegen::emit_rbluestein_gpost(N, M, dt, inverse, beg, eio);
  }), "orvane_bgpost");
  // Returning only here means an empty batch launches nothing but still prepares the tables and
  // kernels.
  if (B <= 0) return;
  const int64_t cb = codegen::cbytes_of(dt);
  const int64_t eb = half ? 4 : cb;      // one complex I/O element
  const int64_t rb = half ? 2 : cb / 2;  // one real I/O element
  // For N = 401 in float a spectrum row is 201 * 8 = 1608 bytes and a real row 401 * 4 = 1604;
  // half I/O halves both.
  const int64_t bins = (N / 2 + 1) * eb, reals = N * rb;
  const int64_t in_row = inverse ? bins : reals, out_row = inverse ? reals : bins;
  // Values each thread of the post kernel stores: the bins, the odd row's
  // reals or the even row's sample pairs.
  const int count = !inverse ? N / 2 + 1 : N % 2 ? N : N / 2;
  // The inverse divides by the complex length L, not N: 1 / 1429 for N = 2858, but 1 / 401 for N =
  // 401.
  bluestein_global_slices_t<T>(fpre, fmul, fpost, bch, filt, xp, outp, B, M, count, in_row, out_row,
                               inverse ? static_cast<T>(1.0 / p.L) : T(1), dev_id, stream);
}

template <typename T>
void bluestein_real_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                          uintptr_t stream) {
  static const codegen::CudaBackend be;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CUdevice dev = ensure_context(dev_id);
  const RealBluesteinPlan p = real_bluestein_plan(N, inverse, dt, device_smem_cap(dev));
  if (p.global) {
    bluestein_real_global_raw_t<T>(xp, outp, B, N, inverse, dev_id, stream, dt);
    return;
  }
  const auto [bch, filt] = bluestein_gpu_tables<T>(p.L, p.M, inverse, p.K);
  const CUfunction fn = cached_fn(p.key, dev, [&] {
    return inverse ? codegen::emit_irfft_bluestein(N, p.M, codegen::factorize(p.M), dt, p.tpf, be, 1)
                   : codegen::emit_rfft_bluestein(N, p.M, codegen::factorize(p.M), dt, p.tpf, be, 1);
  }, inverse ? "orvane_irfft" : "orvane_rfft");
  require_smem(static_cast<size_t>(p.shared), dev, "bluestein: M");
  if (B <= 0) return;
  // Twiddles are for M, the length of the FFTs inside the convolution. The pointers are copied to
  // locals because the launch takes the address of each argument.
  CUdeviceptr tw = fft_lut<T>(p.M, 0), b = bch, fl = filt, x = xp, o = outp;
  T scale = inverse ? static_cast<T>(1.0 / p.L) : T(1);
  // The narrowing relies on the caller: real_fft_raw_t refuses B above 2147483647.
  int nrows = static_cast<int>(B);
  void* args[] = {&x, &o, &tw, &b, &fl, &scale, &nrows};
  // One row per block, so the grid is B blocks wide.
  launch(fn, static_cast<unsigned>(B), 1, static_cast<unsigned>(p.tpf), static_cast<unsigned>(p.shared),
         args, inverse ? "orvane_irfft" : "orvane_rfft", reinterpret_cast<CUstream>(stream));
}

template void bluestein_real_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
template void bluestein_real_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
template void bluestein_real_global_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype);
template void bluestein_real_global_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype);

}  // namespace orvane::cuda
