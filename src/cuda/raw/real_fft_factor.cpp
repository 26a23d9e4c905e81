/*
 * Plans and runs the FFT of long even real rows by treating each row of N reals as M = N / 2
 * complex values. The plan is pure: it picks tiles, thread counts, shared bytes and kernel keys,
 * and the memory count and the driver both read it, so they must agree on its route. Forward rows
 * go through a work buffer of half-length spectra, written by one stage and read by the next on
 * the same stream. The fused route works slice by slice; the other routes transform the whole
 * batch in one call and slice only the split or pack kernel.
 */
#include "cuda/raw/real_fft_factor.h"

#include <algorithm>
#include <stdexcept>

#include "codegen/backend.h"
#include "codegen/env_switch.h"
#include "codegen/fft/four_step.h"
#include "codegen/fft/rfft_mirror2.h"
#include "codegen/fft/rfft_split.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/raw/four_step_raw.h"
#include "cuda/raw/real_fft_delegates.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

// Adds one slot for every 16 values or part of 16, so 16 becomes 17 and 4096 becomes 4352. x must
// be positive.
int64_t padded(int64_t x) { return x + ((x - 1) >> 4) + 1; }

// Aims at ept values per thread, held between 128 and 1024 threads: 4096 values at 16 each give
// 256.
int tpf_of(int64_t v, int ept) {
  if (v < 128LL * ept) return 128;
  return static_cast<int>(std::min<int64_t>(v / ept, 1024));
}

}  // namespace

bool real_fft_fused_on() {
  static const bool on = !codegen::env_starts_with(codegen::env_copy("ORVANE_RFFT_FUSED"), '0');
  return on;
}

// N must be even, since M = N / 2 has to cover the whole row. Each early return leaves `fused`
// false but the split and pack keys filled, so the result is still a usable plan.
RealFactorPlan real_fft_factor_plan(int N, Dtype dt, int64_t cap, Dtype io, bool inverse, bool aligned,
                                    bool fused_on) {
  RealFactorPlan p;
  p.N = N;
  p.M = N / 2;
  p.dt = dt;
  p.io = io == Dtype::F16 ? Dtype::F16 : dt;
  const std::string rtag =
      std::to_string(N) + "_" + std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(p.io));
  p.key_split = "crsplit_" + rtag;
  p.key_pack = "crpack_" + rtag;
  if (inverse || !fused_on) return p;
  FourStepPlan f;
  try {
    f = four_step_plan(p.M, dt, cap, p.io, dt, false, aligned);
  } catch (const std::invalid_argument&) {
    return p;  // no split: the unfused road reports it
  }
  // The second stage works on columns in pairs, so an odd m2 stays on the unfused route.
  if (f.n2 % 2 != 0) return p;
  const int64_t cb = codegen::cbytes_of(dt);
  // Double tiles wider than one pair may use only half the limit; the last check below allows a
  // single pair the full limit.
  const int64_t tcap = dt == Dtype::F64 ? cap / 2 : cap;
  const int ept = dt == Dtype::F64 ? 8 : 16;
  int T2 = 1;
  // Takes the widest tile that fits and divides the m2 / 2 pairs evenly. With float, m1 = m2 =
  // 1024 and a cap of 49152, T = 4 needs 8704 * 8 = 69632 bytes and fails, while T = 2 needs 4352
  // * 8 = 34816 and is taken.
  for (int T : {16, 8, 4, 2})
    if (padded(2LL * T * f.n1) * cb <= tcap && f.n2 >= 2 * T && (f.n2 / 2) % T == 0) {
      T2 = T;
      break;
    }
  const int64_t s2 = padded(2LL * T2 * f.n1) * cb;
  // With one column pair per block nothing above checked the fit.
  if (s2 > cap) return p;
  p.fused = true;
  p.m1 = f.n1;
  p.m2 = f.n2;
  p.T1 = f.T1;
  p.tpf1 = f.tpf1;
  p.s1 = f.s1;
  p.T2 = T2;
  p.tpf2 = tpf_of(2LL * T2 * f.n1, ept);
  p.s2 = s2;
  // The emitter of stage 1 depends on the input's alignment, so the two variants need separate
  // keys. Stage 2 reads the work buffer and needs no such suffix.
  const std::string u = aligned ? "" : "_u";
  p.key1 = "cfr1_" + rtag + "_" + std::to_string(p.T1) + "x" + std::to_string(p.tpf1) + u;
  p.key2 = "cfr2_" + rtag + "_" + std::to_string(p.T2) + "x" + std::to_string(p.tpf2);
  return p;
}

// The fused route reuses one slice of rows; the unfused complex FFT takes all B rows in a single
// call.
WorkRows real_fft_factor_rows(const RealFactorPlan& p, int64_t B) {
  return {p.fused ? std::min<int64_t>(B, kMaxGridY) : B, p.M, static_cast<size_t>(codegen::cbytes_of(p.dt))};
}

// Has to follow the allocations of real_fft_factor_raw_t: a table or buffer added there must be
// counted here too.
void real_fft_factor_add_need(cpu::MemoryNeed& dev, const RealFactorPlan& p, int64_t B) {
  if (B <= 0) return;
  real_fft_factor_rows(p, B).add_to(dev, "half-length rows (rows, n / 2) =");
  const bool dbl = p.dt == Dtype::F64;
  fft_lut_need(dev, p.N, 0, dbl);  // the split's or the pack's twiddles
  if (p.fused)
    fft_lut_need(dev, p.M, 0, dbl);
  else
    four_step_add_need(dev, B, p.M, p.dt);
}

template <typename T>
void real_fft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id,
                           uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend be_rf;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  if (io != Dtype::F16) io = dt;
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const int cap = device_smem_cap(dev);
  const bool aligned = xp % 16 == 0;
  const RealFactorPlan p = real_fft_factor_plan(N, dt, cap, io, inverse, aligned, real_fft_fused_on());
  const int M = p.M;
  const int64_t cb = codegen::cbytes_of(dt);
  // Bytes of one complex value on the caller's side; two binary16 numbers take 4.
  const int64_t iob = io == Dtype::F16 ? 4 : cb;
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const CUdeviceptr dtw = fft_lut<T>(N, 0);
  const int64_t slice = std::min<int64_t>(B, kMaxGridY);

  if (p.fused) {
    const CUfunction f1 = cached_fn(p.key1, dev, [&] {
      return codegen::emit_fft_factor(M, p.m1, p.m2, false, p.T1, p.tpf1, dt, be_rf, false, io, aligned);
    }, "orvane_fft");
    const CUfunction f2 = cached_fn(p.key2, dev, [&] {
      return codegen::emit_rfft_mirror2(M, p.m1, p.m2, p.T2, p.tpf2, dt, be_rf, io);
    }, "orvane_rfft2");
    CUdeviceptr dtw1 = fft_lut<T>(M, 0), tw = dtw;
    // Every slice overwrites this buffer. That works because launches on one stream run in order,
    // so stage 2 has read a slice before stage 1 writes the next.
    DBuf zbuf(real_fft_factor_rows(p, B).bytes(), s);
    for (int64_t off = 0; off < B; off += slice) {
      int rows = static_cast<int>(std::min<int64_t>(slice, B - off));
      CUdeviceptr x = xp + off * M * iob, z = zbuf.p, o = outp + off * (M + 1) * iob;
      void* a1[] = {&x, &z, &dtw1, &rows};
      launch(f1, static_cast<unsigned>(p.m1 / p.T1), static_cast<unsigned>(rows), static_cast<unsigned>(p.tpf1),
             static_cast<unsigned>(p.s1), a1, "orvane_fft", s);
      void* a2[] = {&z, &o, &tw, &rows};
      // T2 divides m2 / 2, so the division is exact, and one more block follows: m2 = 1024 with T2
      // = 2 gives 257.
      launch(f2, static_cast<unsigned>(p.m2 / (2 * p.T2) + 1), static_cast<unsigned>(rows),
             static_cast<unsigned>(p.tpf2), static_cast<unsigned>(p.s2), a2, "orvane_rfft2", s);
    }
    return;
  }

  DBuf zbuf(real_fft_factor_rows(p, B).bytes(), s);
  CUdeviceptr tw = dtw;
  if (!inverse) {
    // Input is read in the caller's type but z is kept in dt, so binary16 rounding happens only at
    // the final output.
    fft_factor_raw_t<T>(xp, zbuf.p, B, M, false, dev_id, stream, io, dt);
    const CUfunction fs = cached_fn(p.key_split, dev, [&] {
      return codegen::emit_rfft_split(N, 256, dt, be_rf, codegen::OutMode::Complex, io, 1e-10);
    }, "orvane_rsplit");
    for (int64_t off = 0; off < B; off += slice) {
      int rows = static_cast<int>(std::min<int64_t>(slice, B - off));
      CUdeviceptr z = zbuf.p + off * M * cb, o = outp + off * (M + 1) * iob;
      void* a[] = {&z, &o, &tw, &rows};
      // Rounds M + 1 bins up to blocks of 256: M = 1024 needs 5, where the pack below needs 4 for
      // its M values.
      launch(fs, static_cast<unsigned>((M + 256) / 256), static_cast<unsigned>(rows), 0, a, "orvane_rsplit", s);
    }
  } else {
    const CUfunction fp = cached_fn(p.key_pack, dev, [&] {
      return codegen::emit_irfft_pack(N, 256, dt, be_rf, io);
    }, "orvane_rpack");
    for (int64_t off = 0; off < B; off += slice) {
      int rows = static_cast<int>(std::min<int64_t>(slice, B - off));
      CUdeviceptr x = xp + off * (M + 1) * iob, z = zbuf.p + off * M * cb;
      void* a[] = {&x, &z, &tw, &rows};
      launch(fp, static_cast<unsigned>((M + 255) / 256), static_cast<unsigned>(rows), 0, a, "orvane_rpack", s);
    }
    // Runs after all slices are folded, as it reads every row of z; its M complex outputs are the
    // N reals of a row.
    fft_factor_raw_t<T>(zbuf.p, outp, B, M, true, dev_id, stream, dt, io);
  }
}

template void real_fft_factor_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype);
template void real_fft_factor_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, Dtype);

}  // namespace orvane::cuda
