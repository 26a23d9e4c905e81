/*
 * Computes a batched short-time Fourier transform on the GPU as a chain of kernels linked by pool
 * buffers. Every signal row is cut into nf windowed frames, the B * nf frames go through one FFT
 * call, and a last kernel writes n_fft/2 + 1 bins per frame in the requested output mode.
 * stft_staged_t picks the even or the odd chain, which share the frame step and the sliced row
 * launcher. All steps go to the same stream and each reads what the one before wrote, so their
 * order is fixed.
 */
#include "cuda/raw/stft_staged.h"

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
#include "cuda/raw/real_fft.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/raw/stft.h"
#include "cuda/tables.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

template <class T>
constexpr Dtype own_dtype() {
  return sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
}

// Total frame count B * nf, formed in 64 bits with an overflow test because buffer sizes and
// launch loops are derived from it. A zero factor is legal and gives 0, on which the callers
// return early; a negative factor throws.
int64_t checked_rows(int64_t B, int nf) {
  int64_t rows = 0;
  if (B < 0 || nf < 0 || __builtin_mul_overflow(B, static_cast<int64_t>(nf), &rows))
    throw std::invalid_argument("stft: frame count overflows");
  return rows;
}

// Shared part of the last kernels' cache keys. Both callers pass the output dtype as io, so a spec
// asked for in two output types gets two kernels.
std::string tail(const Spec& s, Dtype dt, Dtype io) {
  return std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" + std::to_string(s.pad) + "_" +
         std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(io));
}

// eps enters the key only in DB mode; in the other modes specs that differ in eps alone share one
// cached kernel.
std::string mode_suffix(const Spec& s) {
  std::string k = "_m" + std::to_string(static_cast<int>(s.out_mode));
  if (s.out_mode == OutMode::DB) k += "_e" + eps_key(s.eps);
  return k;
}

// The last row kernel over `rows` rows, in slices: input rows of in_row
// bytes, output rows of out_row bytes; `tw` passed when not 0.
void launch_rows(CUfunction fn, unsigned gx, CUdeviceptr in, size_t in_row, uintptr_t outp, size_t out_row,
                 CUdeviceptr tw, bool with_tw, int64_t rows, const char* name, CUstream st) {
  // One launch covers at most kMaxGridY rows on grid y. With rows = 2 * kMaxGridY + 5 the loop
  // launches kMaxGridY, kMaxGridY and then 5 rows.
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxGridY) {
    const int rr = static_cast<int>(std::min<int64_t>(kMaxGridY, rows - r0));
    // r0 is widened before the multiplication, so the byte offset is formed in the width of a
    // device pointer. The kernel counts its rows from 0 in each slice, which is why both pointers
    // move.
    CUdeviceptr z = in + static_cast<CUdeviceptr>(r0) * in_row;
    CUdeviceptr o = static_cast<CUdeviceptr>(outp) + static_cast<CUdeviceptr>(r0) * out_row;
    int n = rr;
    // Arguments are passed by address and by position: the twiddle pointer sits between the output
    // and the row count, and a kernel without twiddles has no slot for it.
    void* a3[] = {&z, &o, &n};
    void* a4[] = {&z, &o, &tw, &n};
    launch(fn, gx, static_cast<unsigned>(rr), 0, with_tw ? a4 : a3, name, st);
  }
}

}  // namespace

// Frames of every row into `frames` (rows x n_fft values of T): batch rows
// on grid y, in slices of at most kMaxGridY rows.
template <class T>
void launch_stft_frames(uintptr_t xp, CUdeviceptr frames, int64_t B, int64_t L, int nf, const Spec& s,
                        CUdeviceptr dwin, Dtype in_io, CUdevice dev, CUstream st) {
  static const codegen::CudaBackend be_fr;
  constexpr Dtype dt = own_dtype<T>();
  CUfunction fn = cached_fn(codegen::frames_route_key(s.n_fft, s.hop, s.pad, dt, in_io), dev,
                            [&] { return codegen::emit_stft_frames(s.n_fft, s.hop, s.pad, 256, dt, be_fr, in_io, false); },
                            "orvane_frames");
  CUdeviceptr x = static_cast<CUdeviceptr>(xp);
  int nfr = nf, len = static_cast<int>(L);
  for (int64_t r0 = 0; r0 < B; r0 += kMaxGridY) {
    const unsigned rr = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, B - r0));
    // Here the base pointers stay put and the slice's first row goes in as a 64-bit argument,
    // unlike launch_rows, which shifts the pointers.
    long long row0 = r0;
    void* args[] = {&x, &frames, &dwin, &nfr, &len, &row0};
    launch(fn, static_cast<unsigned>(nf), rr, 0, args, "orvane_frames", st);
  }
}

// Even n_fft: the N real values of a frame are read in place as M = N/2 complex values, so a
// complex FFT of half the length suffices. The split kernel then recovers the M + 1 bins of the
// real transform from those M values.
template <class T>
void stft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const Spec& s, CUdeviceptr dwin,
                       int dev_id, uintptr_t stream, Dtype in_io, Dtype out_io) {
  static const codegen::CudaBackend be_sf;
  constexpr Dtype dt = own_dtype<T>();
  // Any input type but F16 is taken as T, so the frame kernel is keyed and emitted for one of two
  // input types only.
  in_io = in_io == Dtype::F16 ? Dtype::F16 : dt;
  // The context must be current before the tables are touched, since fft_lut files its entries
  // under the current device.
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, M = N / 2;
  const int64_t rows = checked_rows(B, nf);
  if (rows <= 0) return;
  CUstream st = reinterpret_cast<CUstream>(stream);
  // Buffer sizes come from the shared scratch description, and its check runs before either buffer
  // is allocated.
  const StagedScratch sc = stft_staged_scratch("stft", false, N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(false);
  DBuf frames(sc.frames_bytes(), st);
  launch_stft_frames<T>(xp, frames.p, B, L, nf, s, dwin, in_io, dev, st);
  DBuf zbuf(sc.spectra_bytes(), st);
  fft_raw_t<T>(frames.p, zbuf.p, rows, M, false, false, dev_id, stream);
  const std::string key = "cfssplit_" + tail(s, dt, out_io) + mode_suffix(s);
  CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_rfft_split(N, 256, dt, be_sf, s.out_mode, out_io, s.eps); },
                            "orvane_rsplit");
  // In float this is the one-entry placeholder; it is passed all the same, so both types use one
  // argument list.
  const CUdeviceptr tw = fft_lut<T>(N, 0);
  // (M + 256) / 256 is M + 1 bins divided by 256 and rounded up: M = 512 gives 3 groups for 513
  // bins. An input row is M complex values, an output row M + 1 elements, so the two strides
  // differ.
  launch_rows(fn, static_cast<unsigned>((M + 256) / 256), zbuf.p, static_cast<size_t>(M) * 2 * sizeof(T), outp,
              static_cast<size_t>(M + 1) * stft_out_elem(s.out_mode, out_io), tw, true, rows, "orvane_rsplit", st);
}

// Odd n_fft cannot be packed into half-length complex values, so a real FFT of length N delivers
// all nb bins directly, for example 5 bins for N = 9. The last kernel only converts them to the
// output mode and needs no twiddles.
template <class T>
void stft_odd_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const Spec& s,
                           CUdeviceptr dwin, int dev_id, uintptr_t stream, Dtype in_io, Dtype out_io) {
  static const codegen::CudaBackend be_so;
  constexpr Dtype dt = own_dtype<T>();
  in_io = in_io == Dtype::F16 ? Dtype::F16 : dt;
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, nb = N / 2 + 1;
  const int64_t rows = checked_rows(B, nf);
  if (rows <= 0) return;
  CUstream st = reinterpret_cast<CUstream>(stream);
  const StagedScratch sc = stft_staged_scratch("stft", true, N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(false);
  DBuf frames(sc.frames_bytes(), st);
  launch_stft_frames<T>(xp, frames.p, B, L, nf, s, dwin, in_io, dev, st);
  DBuf spec(sc.spectra_bytes(), st);
  real_fft_raw_t<T>(frames.p, spec.p, rows, N, false, false, dev_id, stream);
  const std::string key = "cfsmode_" + tail(s, dt, out_io) + mode_suffix(s);
  CUfunction fn = cached_fn(
      key, dev, [&] { return codegen::emit_spectrum_mode(N, 256, dt, be_so, s.out_mode, out_io, s.eps, 0); },
      "orvane_smode");
  launch_rows(fn, static_cast<unsigned>((N / 2 + 256) / 256), spec.p, static_cast<size_t>(nb) * 2 * sizeof(T), outp,
              static_cast<size_t>(nb) * stft_out_elem(s.out_mode, out_io), 0, false, rows, "orvane_smode", st);
}

// The flag odd_frames decides, not the parity of n_fft. The two must agree, because the even chain
// halves N with integer division.
template <class T>
void stft_staged_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const Spec& s, CUdeviceptr dwin,
                   int dev_id, uintptr_t stream, Dtype in_io, Dtype out_io) {
  if (s.odd_frames)
    stft_odd_factor_raw_t<T>(xp, outp, B, L, nf, s, dwin, dev_id, stream, in_io, out_io);
  else
    stft_factor_raw_t<T>(xp, outp, B, L, nf, s, dwin, dev_id, stream, in_io, out_io);
}

// The template bodies live in this source file, so other translation units can link only against
// the types instantiated here.
#define ORVANE_STAGED_INSTANTIATE(T)                                                                              \
  template void launch_stft_frames<T>(uintptr_t, CUdeviceptr, int64_t, int64_t, int, const Spec&, CUdeviceptr,  \
                                      Dtype, CUdevice, CUstream);                                                \
  template void stft_staged_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int,      \
                                 uintptr_t, Dtype, Dtype);                                                        \
  template void stft_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int,  \
                                     uintptr_t, Dtype, Dtype);                                                    \
  template void stft_odd_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr,   \
                                         int, uintptr_t, Dtype, Dtype);
ORVANE_STAGED_INSTANTIATE(float)
ORVANE_STAGED_INSTANTIATE(double)
#undef ORVANE_STAGED_INSTANTIATE

}  // namespace orvane::cuda
