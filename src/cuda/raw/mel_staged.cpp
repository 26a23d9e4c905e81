/*
 * Chains kernel launches through pooled device buffers: windowed frames, their FFT, one real value
 * per bin, then the filter-bank sums in the caller's output. The even and odd variants differ in
 * the FFT and in the kernel that reads its spectrum; both end in bins_and_reduce. The stages share
 * the caller's stream, whose order lets each one read what the one before wrote. Work is done in
 * T, while io governs the signal read and the mel values written.
 */
#include "cuda/raw/mel_staged.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/fft/rfft_split.h"
#include "codegen/ops/frames.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/mel.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/raw/stft_staged.h"
#include "cuda/tables.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

size_t checked_mul(int64_t a, int64_t b) { return checked_size(a, b, "mel", "scratch size"); }

// Key part common to the kernels cached here: n_fft 400 with hop 160 starts it as 400_160_. The
// bin count follows from n_fft and needs no entry.
std::string base_of(const Spec& s, Dtype dt, Dtype io) {
  return std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" + std::to_string(static_cast<int>(dt)) + "_" +
         std::to_string(static_cast<int>(io));
}

// Per-bin values in rows of nb of T: the kernel reads rows of in_row bytes
// (tw passed when with_tw); then the reduction into the mel output.
template <class T>
void bins_and_reduce(CUfunction bin_fn, const char* bin_name, unsigned bin_gx, CUdeviceptr in, size_t in_row,
                     CUdeviceptr tw, bool with_tw, CUdeviceptr pspec, uintptr_t mp, int64_t rows, int nb,
                     int n_mels, const Spec& s, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw, Dtype io,
                     CUdevice dev, CUstream cs, const codegen::Backend& be) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  // A launch covers at most kMaxGridY rows. The bin kernel is given a row count but no starting
  // row, so each slice moves both pointers forward, in bytes.
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxGridY) {
    int rr = static_cast<int>(std::min<int64_t>(kMaxGridY, rows - r0));
    CUdeviceptr z = in + static_cast<CUdeviceptr>(r0) * in_row;
    CUdeviceptr o = pspec + static_cast<CUdeviceptr>(r0) * nb * sizeof(T);
    void* a3[] = {&z, &o, &rr};
    void* a4[] = {&z, &o, &tw, &rr};
    launch(bin_fn, bin_gx, static_cast<unsigned>(rr), 0, with_tw ? a4 : a3, bin_name, cs);
  }
  const bool db = s.out_mode == OutMode::DB;
  // The emitter receives n_mels and eps as constants, so the key must tell them apart; eps enters
  // only in decibel mode.
  std::string key = "cmelred_" + base_of(s, dt, io) + "_" + std::to_string(n_mels);
  if (db) key += "_db" + eps_key(s.eps);
  CUfunction red = cached_fn(key, dev, [&] { return codegen::emit_mel_reduce(nb, n_mels, 256, dt, be, db, s.eps, io); },
                             "orvane_melred");
  CUdeviceptr P = pspec, M = static_cast<CUdeviceptr>(mp), lo = dlo, off = doff, w = dw;
  // Rounds up to blocks of the 256 threads given to the emitter: 80 mels take 1 block, 300 take 2.
  // The two numbers must change together.
  const unsigned gx = static_cast<unsigned>((n_mels + 255) / 256);
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxGridY) {
    // Here the base pointers stay put and the kernel is told the slice's first row, in 64 bits
    // because the row count is 64-bit.
    long long row0 = r0;
    void* args[] = {&P, &M, &lo, &off, &w, &row0};
    launch(red, gx, static_cast<unsigned>(std::min<int64_t>(kMaxGridY, rows - r0)), 0, args, "orvane_melred", cs);
  }
}

}  // namespace

// Even n_fft: a frame of N real samples goes to the FFT as M = N / 2 complex values without
// repacking, and the split kernel recovers the N / 2 + 1 bins. N = 400 means a 200-point FFT and
// 201 bins.
template <class T>
void mel_factor_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const Spec& s, double power,
                      int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw, int dev_id,
                      uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend be_mf;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, M = N / 2, nb = M + 1;
  const int64_t rows = static_cast<int64_t>(checked_mul(B, nf));
  if (rows <= 0 || n_mels <= 0) return;
  CUstream cs = reinterpret_cast<CUstream>(stream);
  // Scratch sizes are worked out and checked before the first buffer is taken.
  const StagedScratch sc = mel_staged_scratch("mel", N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(true);
  DBuf frames(sc.frames_bytes(), cs);
  launch_stft_frames<T>(xp, frames.p, B, L, nf, s, dwin, io, dev, cs);
  DBuf zbuf(sc.spectra_bytes(), cs);
  fft_raw_t<T>(frames.p, zbuf.p, rows, M, false, false, dev_id, stream);
  // Power 1.0 gives magnitudes; 2.0 and 1.5 alike give squared ones. Decibels wait for the
  // reduction, since the logarithm must follow the weighted sum over bins.
  const OutMode smode = mel_bin_power(power) == 1 ? OutMode::Magnitude : OutMode::Power;
  CUfunction sp = cached_fn("cmelsplit_" + base_of(s, dt, io) + "_m" + std::to_string(static_cast<int>(smode)), dev,
                            [&] { return codegen::emit_rfft_split(N, 256, dt, be_mf, smode, dt, s.eps); },
                            "orvane_rsplit");
  // Twiddles for N, not M: recombining the half-length spectrum needs the roots of the full
  // transform.
  const CUdeviceptr tw = fft_lut<T>(N, 0);
  DBuf pspec(sc.bins_bytes(), cs);
  // M + 256 equals nb + 255, so this rounds the bins up to blocks of 256: M = 256 has 257 bins and
  // takes 2. Input rows hold M complex values, one fewer than the bins.
  bins_and_reduce<T>(sp, "orvane_rsplit", static_cast<unsigned>((M + 256) / 256), zbuf.p,
                     static_cast<size_t>(M) * 2 * sizeof(T), tw, true, pspec.p, mp, rows, nb, n_mels, s, dlo, doff,
                     dw, io, dev, cs, be_mf);
}

// Odd n_fft cannot be paired into half-length rows, so a real FFT over all N samples yields the
// bins directly: N = 399 gives 200.
template <class T>
void mel_odd_factor_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const Spec& s, double power,
                          int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw,
                          int dev_id, uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend be_mo;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, nb = N / 2 + 1;
  const int64_t rows = static_cast<int64_t>(checked_mul(B, nf));
  if (rows <= 0 || n_mels <= 0) return;
  CUstream cs = reinterpret_cast<CUstream>(stream);
  const StagedScratch sc = mel_staged_scratch("mel", N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(true);
  DBuf frames(sc.frames_bytes(), cs);
  launch_stft_frames<T>(xp, frames.p, B, L, nf, s, dwin, io, dev, cs);
  DBuf spec(sc.spectra_bytes(), cs);
  real_fft_raw_t<T>(frames.p, spec.p, rows, N, false, false, dev_id, stream);
  const OutMode smode = mel_bin_power(power) == 1 ? OutMode::Magnitude : OutMode::Power;
  CUfunction sm = cached_fn("cfsmode_" + base_of(s, dt, io) + "_m" + std::to_string(static_cast<int>(smode)), dev,
                            [&] { return codegen::emit_spectrum_mode(N, 256, dt, be_mo, smode, dt, s.eps, 0); },
                            "orvane_smode");
  DBuf pspec(sc.bins_bytes(), cs);
  // Input rows hold nb complex values here. With no split to do, the twiddle pointer is 0 and the
  // flag selects the argument list without it.
  bins_and_reduce<T>(sm, "orvane_smode", static_cast<unsigned>((nb + 255) / 256), spec.p,
                     static_cast<size_t>(nb) * 2 * sizeof(T), 0, false, pspec.p, mp, rows, nb, n_mels, s, dlo, doff,
                     dw, io, dev, cs, be_mo);
}

template <class T>
void mel_staged_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const Spec& s, double power,
                      int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw, int dev_id,
                      uintptr_t stream, Dtype io) {
  if (s.n_fft % 2)
    mel_odd_factor_raw_t<T>(xp, mp, B, L, nf, s, power, n_mels, dwin, dlo, doff, dw, dev_id, stream, io);
  else
    mel_factor_raw_t<T>(xp, mp, B, L, nf, s, power, n_mels, dwin, dlo, doff, dw, dev_id, stream, io);
}

// The template bodies live in this source file, so callers elsewhere can link only to the types
// instantiated here.
#define ORVANE_MEL_STAGED(T)                                                                                        \
  template void mel_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, double, int,         \
                                    CUdeviceptr, CUdeviceptr, CUdeviceptr, CUdeviceptr, int, uintptr_t, Dtype);     \
  template void mel_odd_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, double, int,     \
                                        CUdeviceptr, CUdeviceptr, CUdeviceptr, CUdeviceptr, int, uintptr_t, Dtype); \
  template void mel_staged_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, double, int,          \
                                    CUdeviceptr, CUdeviceptr, CUdeviceptr, CUdeviceptr, int, uintptr_t, Dtype);
ORVANE_MEL_STAGED(float)
ORVANE_MEL_STAGED(double)
#undef ORVANE_MEL_STAGED

}  // namespace orvane::cuda
