#include "cuda/raw/real_fft.h"

#include <cuda.h>

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "codegen/backend.h"
#include "codegen/env_switch.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/rfft_regs.h"
#include "codegen/fft/rfft_shared.h"
#include "codegen/radix.h"
#include "cuda/check.h"
#include "cuda/raw/fft_work.h"
#include "cuda/ops/run_need.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/bluestein_raw.h"
#include "cuda/raw/fft_route.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/raw/real_fft_delegates.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

using codegen::is_pow2;

// A positive decimal value of `name`, read now; unset, text without digits,
// zero, negative or oversized values give nothing (the default applies).
std::optional<int> env_positive(const char* name) {
  const auto text = codegen::env_copy(name);
  if (!text) return std::nullopt;
  int v = 0;
  if (codegen::parse_env_int(*text, v) != codegen::EnvInt::Ok || v < 1) return std::nullopt;
  return v;
}

bool no_register_even() {
  static const bool on = codegen::env_copy("ORVANE_RFFT_NO_REGS").has_value();
  return on;
}

// The power-of-two register schedule: radices of at most ept, each the
// largest divisor of what remains.
std::vector<int> pow2_regs_schedule(int m, int ept) {
  std::vector<int> r;
  for (int rem = m; rem > 1;) {
    int c = std::min(ept, rem);
    while (rem % c) --c;
    r.push_back(c);
    rem /= c;
  }
  return r;
}

// Register route of a length-m transform, or false when no schedule or no
// shared memory fits.
bool register_route(RealFftRoute& r, int N, bool f64, bool inverse, bool half_io, int cap) {
  const int m = r.m;
  const bool odd = N % 2 != 0;
  int ept = 0;
  std::vector<int> radices;
  // More than 64 values per thread do not fit a thread's registers: such a
  // value, like one that is not a power of two for a power-of-two m, is
  // unfit and the default applies.
  std::optional<int> ept_env = env_positive("ORVANE_RFFT_EPT");
  if (ept_env && *ept_env > 64) ept_env.reset();
  if (is_pow2(m)) {
    if (f64)
      ept = m >= 4096 ? 16 : 8;
    else if (half_io)
      ept = m <= 64 ? 4 : m <= 128 ? 8 : 16;
    else
      ept = m <= 128 ? 4 : m <= 1024 ? 8 : 16;
    // Only a power of two can be halved into a divisor of m.
    if (ept_env && is_pow2(*ept_env)) ept = *ept_env;
    while (m % ept) ept /= 2;
    radices = pow2_regs_schedule(m, ept);
  } else {
    int lo, hi;
    if (f64) {
      lo = 5;
      hi = m == 625 ? 5 : odd ? 25 : 12;
    } else {
      lo = odd ? 5 : 8;
      hi = 25;
      if (m == 48) lo = hi = 6;
      if (m == 500) lo = hi = 10;
      if (m == 625) lo = hi = 5;
    }
    // A value with which no schedule exists is unfit: the default search.
    if (!(ept_env && np_regs_schedule(m, *ept_env, *ept_env, radices, ept)) &&
        !np_regs_schedule(m, lo, hi, radices, ept))
      return false;
  }
  const int tr = m / ept;
  int rpb = std::max(1, 64 / tr);
  // A value that makes the block larger than the kernel can run is unfit.
  if (const auto v = env_positive("ORVANE_RFFT_RPB"); v && static_cast<int64_t>(*v) * tr <= 1024) rpb = *v;
  const uint64_t shared =
      static_cast<uint64_t>(codegen::rfft_regs_scalars(m, ept, inverse)) * rpb * (f64 ? 8 : 4);
  if (shared > static_cast<uint64_t>(cap)) return false;
  const int io = half_io ? 0 : f64 ? 2 : 1;
  r.kind = RealFftRoute::Kind::Registers;
  r.ept = ept;
  r.tpf = tr;
  r.rpb = rpb;
  r.block = static_cast<unsigned>(rpb * tr);
  r.shared = shared;
  r.radices = radices;
  r.key = std::string(inverse ? "cirfftregs_" : "crfftregs_") + std::to_string(N) + "_" + std::to_string(io) +
          "e" + std::to_string(ept) + "r" + std::to_string(rpb) + (odd ? "o" : "");
  return true;
}

// Shared-memory route of a length-m transform, or false when its rows do not
// fit the device.
bool shared_route(RealFftRoute& r, int N, bool f64, bool inverse, bool half_io, int cap, bool x_aligned16) {
  const bool odd = N % 2 != 0;
  int tpf = 0, rpb = 0;
  codegen::fft_shape(r.m, tpf, rpb);
  const uint64_t row = static_cast<uint64_t>(codegen::rfft_shared_stride(r.m)) * (f64 ? 16 : 8);
  // An odd row that fits alone keeps this route (the odd-length test counts
  // one region): fewer rows per block rather than Bluestein.
  if (odd)
    while (rpb > 1 && row * rpb > static_cast<uint64_t>(cap)) --rpb;
  const uint64_t shared = row * rpb;
  if (shared > static_cast<uint64_t>(cap)) return false;
  const Dtype dt = f64 ? Dtype::F64 : Dtype::F32, io = half_io ? Dtype::F16 : dt;
  r.kind = RealFftRoute::Kind::Shared;
  r.tpf = tpf;
  r.rpb = rpb;
  r.block = static_cast<unsigned>(tpf * rpb);
  r.shared = shared;
  r.radices = codegen::factorize(r.m);
  r.key = std::string(inverse ? "cirfft_" : "crfft_") + std::to_string(N) + "_" +
          std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(io)) + "_" +
          std::to_string(tpf) + "x" + std::to_string(rpb) + (odd ? "o" : "");
  // The asynchronous 16-byte input copy reads the caller's rows as float4:
  // an input off that boundary gets the element loads, under its own key.
  if (!inverse && !odd && codegen::rfft_async_layout(r.m, dt, io, rpb) && !x_aligned16) r.key += "u";
  return true;
}

// Whether the four-step complex FFT of half length m has a split whose
// factors fit the device.
bool four_step_fits(int m, bool f64, int cap) {
  const Dtype dt = f64 ? Dtype::F64 : Dtype::F32;
  try {
    four_step_plan(m, dt, cap, dt, dt, false, true);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

// The multi-kernel road of a length no single kernel serves: the four-step
// real FFT for an even length whose half splits, Bluestein for the rest.
RealFftRoute multi_kernel_route(int N, bool half_io, bool f64, int cap) {
  RealFftRoute r;
  if (N % 2 == 0 && four_step_fits(N / 2, f64, cap))
    r.kind = RealFftRoute::Kind::FourStep;
  else
    r.kind = half_io ? RealFftRoute::Kind::BluesteinGlobal : RealFftRoute::Kind::Bluestein;
  return r;
}

}  // namespace

namespace {

// The schedule test of an odd length, without the shared-memory test.
bool odd_schedule_ok(int n) {
  std::vector<int> radices;
  int ept = 0;
  if (np_regs_schedule(n, 5, 25, radices, ept)) return true;
  // What no radix of the set divides comes last, as one radix of its own.
  for (int r : codegen::factorize(n)) {
    if (r <= 16) continue;
    for (int d = 2; d * d <= r; ++d)
      if (r % d == 0) return false;  // a composite radix above 16
    int rem = r - 1;
    for (int d : {7, 5, 3, 2})
      while (rem % d == 0) rem /= d;
    for (int d = 11; d * d <= rem; d += 2)
      while (rem % d == 0) rem /= d;
    if (rem != 1) return false;
  }
  return true;
}

}  // namespace

bool real_fft_odd_fits(int n, bool f64, int64_t cap) {
  if (n <= 8 || n % 2 == 0) return false;
  const uint64_t need = (static_cast<uint64_t>(n) + n / 16 + 1 + codegen::rader_scratch(n)) * (f64 ? 16 : 8);
  return cap >= 0 && need <= static_cast<uint64_t>(cap) && odd_schedule_ok(n);
}

bool real_fft_odd_ok(int n, bool f64, int dev_id) {
  if (n <= 8 || n % 2 == 0) return false;
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  static std::map<std::tuple<int, bool, int>, bool> memo;
  const auto key = std::make_tuple(n, f64, dev_id);
  if (auto it = memo.find(key); it != memo.end()) return it->second;
  if (!cuda_available()) throw std::runtime_error("no CUDA device available");
  // The device's attribute needs no context: the caller's current one stays.
  CUdevice dev = 0;
  ORVANE_CHECK(cuDeviceGet(&dev, dev_id));
  const bool ok = real_fft_odd_fits(n, f64, device_smem_cap(dev));
  memo.emplace(key, ok);
  return ok;
}

RealFftRoute real_fft_route(int N, bool f64, bool inverse, bool half_io, int smem_cap, bool odd_ok,
                            bool x_aligned16) {
  if (f64) half_io = false;
  RealFftRoute r;
  const bool odd = N % 2 != 0;
  if (bluestein_gpu_gate(N) || (N > 3 && odd && !odd_ok)) {
    r.kind = half_io ? RealFftRoute::Kind::BluesteinGlobal : RealFftRoute::Kind::Bluestein;
    return r;
  }
  if (N <= 3) throw std::invalid_argument("rfft: no native schedule for this n");
  if (!odd && ((is_pow2(N) && N > (f64 ? 16383 : 32767)) || (!is_pow2(N) && N > 16385)))
    return multi_kernel_route(N, half_io, f64, smem_cap);
  r.m = odd ? N : N / 2;
  // An odd row whose shared-memory form splits it into its decimated
  // subsequences runs there: the register kernel carries the row alone as a
  // complex row of n, about 1.45x the split's arithmetic at n = 375 or 675,
  // for the same row traffic. Subsequences of 3 save under a twentieth and
  // give up the register passes' fewer barriers: those rows stay.
  if (odd) {
    const int split = codegen::odd_split_radix(N, codegen::rfft_shared_stride(N));
    if (split && N / split >= 5 && shared_route(r, N, f64, inverse, half_io, smem_cap, x_aligned16)) return r;
  }
  bool regs;
  if (odd) {
    regs = true;
  } else if (no_register_even()) {
    regs = false;
  } else if (const auto v = env_positive("ORVANE_RFFT_MIN")) {
    regs = r.m >= *v;
  } else if (f64) {
    regs = r.m >= (is_pow2(r.m) ? 16 : 32);
  } else {
    regs = !inverse && r.m >= 32;
  }
  if (regs && register_route(r, N, f64, inverse, half_io, smem_cap)) return r;
  if (shared_route(r, N, f64, inverse, half_io, smem_cap, x_aligned16)) return r;
  // Rows too long for one block of this device run on several kernels.
  return multi_kernel_route(N, half_io, f64, smem_cap);
}

namespace {

// A successful single-kernel launch, kept per thread and size.
struct RealLaunch {
  CUfunction fn = nullptr;
  unsigned block = 0;
  unsigned shared = 0;
  int rows_pb = 1;
  CUdeviceptr tw = 0;
  CUcontext ctx = nullptr;  // the launch needs this context current
};

template <typename T>
std::unordered_map<uint64_t, RealLaunch>& fast_map() {
  thread_local std::unordered_map<uint64_t, RealLaunch> m;
  return m;
}

void run_launch(const RealLaunch& rec, uintptr_t xp, uintptr_t outp, int64_t B, bool inverse, uintptr_t stream) {
  CUdeviceptr x = xp, y = outp, tw = rec.tw;
  int nrows = static_cast<int>(B);
  void* args[] = {&x, &y, &tw, &nrows};
  const unsigned gx = static_cast<unsigned>((B + rec.rows_pb - 1) / rec.rows_pb);
  const char* name = inverse ? "orvane_irfft" : "orvane_rfft";
  launch(rec.fn, gx, 1, rec.block, rec.shared, args, name, reinterpret_cast<CUstream>(stream));
}

}  // namespace

template <typename T>
void real_fft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, bool half_io, int dev_id,
                    uintptr_t stream) {
  constexpr bool f64 = std::is_same<T, double>::value;
  if (f64) half_io = false;
  if (B <= 0) return;
  if (B > INT32_MAX) throw std::invalid_argument("rfft: B must not exceed 2147483647");
  // No length up to 3 is sent to Bluestein: refused before any device work.
  if (N <= 3) throw std::invalid_argument("rfft: no native schedule for this n");
  // Real rows and spectrum rows differ in length, so no route can work in
  // place over several rows: input that overlaps the output is copied to a
  // scratch buffer first (stream order keeps the copy ahead of the kernels
  // and the buffer alive for them).
  const uint64_t es = half_io ? 2 : sizeof(T);
  const uint64_t reals = static_cast<uint64_t>(B) * static_cast<uint64_t>(N) * es;
  const uint64_t bins = static_cast<uint64_t>(B) * (static_cast<uint64_t>(N) / 2 + 1) * 2 * es;
  const uint64_t in_bytes = inverse ? bins : reals, out_bytes = inverse ? reals : bins;
  std::optional<DBuf> staged;
  if (xp < outp + out_bytes && outp < xp + in_bytes) {
    ensure_context(dev_id);
    staged.emplace(static_cast<size_t>(in_bytes), reinterpret_cast<CUstream>(stream));
    ORVANE_CHECK(
        cuMemcpyDtoDAsync(staged->p, xp, static_cast<size_t>(in_bytes), reinterpret_cast<CUstream>(stream)));
    xp = staged->p;
  }
  const bool odd = N % 2 != 0;
  // Bluestein lengths never reach a single-kernel record; the odd-length
  // answer is memoised, so asking it on every call costs a lookup.
  const auto bluestein = [&] {
    if (half_io)
      bluestein_real_global_raw_t<T>(xp, outp, B, N, inverse, dev_id, stream, Dtype::F16);
    else
      bluestein_real_raw_t<T>(xp, outp, B, N, inverse, dev_id, stream);
  };
  if (bluestein_gpu_gate(N) || (N > 3 && odd && !real_fft_odd_ok(N, f64, dev_id))) return bluestein();
  const bool aligned = xp % 16 == 0;
  const uint64_t fkey = (static_cast<uint64_t>(N) << 20) | (static_cast<uint64_t>(dev_id & 0xffff) << 4) |
                        (static_cast<uint64_t>(half_io) << 3) | (static_cast<uint64_t>(!aligned) << 2) |
                        (static_cast<uint64_t>(inverse) << 1) | (f64 ? 1u : 0u);
  auto& fast = fast_map<T>();
  if (auto it = fast.find(fkey); it != fast.end()) {
    // The record's context must be current, whatever this thread ran since.
    CUcontext cur = nullptr;
    if (cuCtxGetCurrent(&cur) != CUDA_SUCCESS || cur != it->second.ctx)
      ORVANE_CHECK(cuCtxSetCurrent(it->second.ctx));
    run_launch(it->second, xp, outp, B, inverse, stream);
    return;
  }
  const CUdevice dev = ensure_context(dev_id);
  const RealFftRoute r = real_fft_route(N, f64, inverse, half_io, device_smem_cap(dev), true, aligned);
  if (r.kind == RealFftRoute::Kind::FourStep) {
    real_fft_factor_raw_t<T>(xp, outp, B, N, inverse, dev_id, stream,
                             half_io ? Dtype::F16 : f64 ? Dtype::F64 : Dtype::F32);
    return;
  }
  if (r.kind == RealFftRoute::Kind::Bluestein || r.kind == RealFftRoute::Kind::BluesteinGlobal) return bluestein();
  const Dtype dt = f64 ? Dtype::F64 : Dtype::F32, io = half_io ? Dtype::F16 : dt;
  static const codegen::CudaBackend be_rr, be;
  RealLaunch rec;
  const char* name = inverse ? "orvane_irfft" : "orvane_rfft";
  if (r.kind == RealFftRoute::Kind::Registers) {
    rec.fn = cached_fn(r.key, dev, [&] {
      return inverse ? codegen::emit_irfft_regs(r.m, r.radices, dt, be_rr, r.rpb, io, r.ept, odd)
                     : codegen::emit_rfft_regs(r.m, r.radices, dt, be_rr, r.rpb, io, r.ept, odd);
    }, name);
    rec.tw = fft_lut<T>(N, 0);
  } else {
    const bool async = aligned;
    rec.fn = cached_fn(r.key, dev, [&] {
      return inverse ? codegen::emit_irfft(N, r.radices, dt, r.tpf, be, r.rpb, io, odd)
                     : codegen::emit_rfft(N, r.radices, dt, r.tpf, be, r.rpb, io, odd, async);
    }, name);
    rec.tw = fft_lut<T>(N, codegen::rader_prime_of(r.m));
  }
  rec.block = r.block;
  rec.shared = static_cast<unsigned>(r.shared);
  rec.rows_pb = r.rpb;
  ORVANE_CHECK(cuCtxGetCurrent(&rec.ctx));
  run_launch(rec, xp, outp, B, inverse, stream);
  fast.emplace(fkey, rec);
}

template void real_fft_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, bool, int, uintptr_t);
template void real_fft_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, bool, int, uintptr_t);

void real_fft_raw(uint64_t x, uint64_t out, int64_t B, int N, bool inverse, int prec, int dev, uint64_t stream) {
  if (B <= 0) return;
  if (B > INT32_MAX) throw std::invalid_argument("rfft: B must not exceed 2147483647");
  if (N <= 3) throw std::invalid_argument("rfft: no native schedule for this n");
  const uint64_t es = prec == 2 ? 8 : prec == 0 ? 2 : 4;
  // At most 2^31 rows of 2^30 + 1 bins of 16 bytes: below 2^66 would not
  // fit, so the sizes are formed in 128 bits and refused beyond 2^62.
  const unsigned __int128 reals = static_cast<unsigned __int128>(B) * static_cast<uint64_t>(N) * es;
  const unsigned __int128 bins = static_cast<unsigned __int128>(B) * (static_cast<uint64_t>(N) / 2 + 1) * 2 * es;
  if (reals > (static_cast<unsigned __int128>(1) << 62) || bins > (static_cast<unsigned __int128>(1) << 62))
    throw std::invalid_argument("rfft: B * n is too large");
  const size_t in_bytes = static_cast<size_t>(inverse ? bins : reals);
  const size_t out_bytes = static_cast<size_t>(inverse ? reals : bins);
  ensure_context(dev);
  check_device_ptr(x, in_bytes, inverse ? 2 * es : es, dev, "rfft: x");
  check_device_ptr(out, out_bytes, inverse ? es : 2 * es, dev, "rfft: out");
  // Some routes move real rows two values at a time (as the complex rows of
  // a half-length transform): a real side that starts off a pair boundary
  // goes through a pooled block, so that no kernel sees it.
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const uint64_t real_side = inverse ? out : x;
  const bool stage_real = real_side % (2 * es) != 0;
  // The pooled copies (the real side off its pairs, or an input the output
  // overlaps), the work rows and the tables, before any is taken.
  RunNeed need("rfft");
  if (stage_real) need.device.add("real rows copy (bytes) =", {static_cast<int64_t>(reals)}, 1);
  if (!stage_real && x < out + out_bytes && out < x + in_bytes)
    need.device.add("input copy (bytes) =", {static_cast<int64_t>(in_bytes)}, 1);
  real_fft_add_work_need(need.host, need.device, B, N, prec == 2, inverse, dev, prec == 0);
  need.check_current();
  std::optional<DBuf> staged;
  if (stage_real) {
    staged.emplace(reals, s);
    if (!inverse) ORVANE_CHECK(cuMemcpyDtoDAsync(staged->p, x, in_bytes, s));
  }
  const uint64_t xs = staged && !inverse ? staged->p : x, outs = staged && inverse ? staged->p : out;
  if (prec == 2)
    real_fft_raw_t<double>(xs, outs, B, N, inverse, false, dev, stream);
  else
    real_fft_raw_t<float>(xs, outs, B, N, inverse, prec == 0, dev, stream);
  if (staged && inverse) ORVANE_CHECK(cuMemcpyDtoDAsync(out, staged->p, out_bytes, s));
}

}  // namespace orvane::cuda
