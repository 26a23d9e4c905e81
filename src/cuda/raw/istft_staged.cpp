/*
 * Runs the inverse STFT as separate passes over contiguous rows, one row per frame of each batch
 * item. The parity of n_fft picks the member: even lengths fold the bins to a half-length complex
 * transform, odd lengths gather them for a real inverse FFT of full length. Both fill a spectra
 * buffer, transform it into a frames buffer, and end in the same window and normalisation step.
 * The passes share one stream and each reads what the previous one wrote, so their order is fixed.
 */
#include "cuda/raw/istft_staged.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/fft/istft_pack.h"
#include "codegen/ops/istft.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/istft.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::Spec;

namespace {

size_t checked_mul(int64_t a, int64_t b) { return checked_size(a, b, "istft", "scratch size"); }

// Holds the settings common to the kernels here. The window kind is not among them, so a kernel
// that depends on it must append it to its key, as the normalise kernel does.
std::string tag_of(const Spec& s, Dtype dt, Dtype io) {
  return std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" + std::to_string(static_cast<int>(dt)) + "_" +
         std::to_string(static_cast<int>(io));
}

// The spectrogram rows into zc: one launch per slice of at most 65535 rows;
// the kernel adds row0 to its grid row and reads through the strides.
void launch_rows(CUfunction fn, unsigned gx, uintptr_t zp, CUdeviceptr zc, CUdeviceptr tw, bool with_tw, int nf,
                 long long sb, long long sk, long long st, int64_t rows, const char* name, CUstream cs) {
  CUdeviceptr z = static_cast<CUdeviceptr>(zp), out = zc;
  int n = nf;
  long long a = sb, b = sk, c = st;
  // Here a row is one frame of one batch item: B = 100 with 1000 frames makes 100000 rows,
  // launched as 65535 and then 34465.
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxGridY) {
    long long row0 = r0;
    const unsigned rr = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, rows - r0));
    // Kernel arguments are matched by position, so the gather kernel, which takes no twiddles,
    // needs a list without that slot rather than a null entry.
    void* with[] = {&z, &out, &tw, &n, &a, &b, &c, &row0};
    void* without[] = {&z, &out, &n, &a, &b, &c, &row0};
    launch(fn, gx, rr, 0, with_tw ? with : without, name, cs);
  }
}

// Window and normalisation, shared by both members: frames holds rows of
// n_fft samples of T, slot b nf + t for frame t of item b.
template <class T>
void window_and_normalize(CUdeviceptr frames, uintptr_t yp, int64_t B, int nf, const Spec& s, bool center,
                          int64_t length, CUdeviceptr dwin, CUdevice dev, const std::string& tag, CUstream cs,
                          const codegen::Backend& be) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  CUfunction ws = cached_fn("ciwscale_" + tag, dev, [&] { return codegen::emit_win_scale(s.n_fft, 256, dt, be); },
                            "orvane_wscale");
  CUdeviceptr f = frames, w = dwin;
  int n = nf;
  // The grid is nf blocks wide and B rows high, so slices cut the batch and not the frames. The
  // window is applied in place: the same frames buffer is then read by the normalise kernel.
  for (int64_t r0 = 0; r0 < B; r0 += kMaxGridY) {
    long long row0 = r0;
    const unsigned rr = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, B - r0));
    void* args[] = {&f, &w, &n, &row0};
    launch(ws, static_cast<unsigned>(nf), rr, 0, args, "orvane_wscale", cs);
  }
  // The frames buffer holds every frame in its own slot, which is the layout of the deterministic
  // normalise kernel. The flag is therefore set on a copy whatever the caller chose; the
  // overlap-add variant would read the buffer with the wrong shape.
  Spec sn = s;
  sn.deterministic = true;
  CUfunction nz = cached_fn("cinorm_" + tag + "_" + std::to_string(s.win_kind), dev,
                            [&] { return codegen::emit_istft_normalize(sn, be); }, "istft_normalize");
  const int64_t L = istft_row_len(nf, s.hop, s.n_fft, center, length);
  // A row length of 0, as from one centred frame of even n_fft, leaves no sample to write.
  if (L <= 0) return;
  istft_normalize_launch(nz, frames, yp, dwin, L, center ? s.n_fft / 2 : 0, nf, istft_full_len(nf, s.hop, s.n_fft),
                         B, cs);
}

}  // namespace

template <class T>
void istft_factor_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                        const Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id, uintptr_t stream,
                        Dtype io) {
  static const codegen::CudaBackend be_if;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  // Any io other than F16 becomes the compute type, so the cache tag and the generated kernel see
  // one of two values.
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, M = N / 2;
  // The product is checked in 64 bits before it is used as a row count. An empty batch returns
  // before any kernel or buffer is requested.
  const int64_t rows = static_cast<int64_t>(checked_mul(B, nf));
  if (rows <= 0) return;
  const std::string tag = tag_of(s, dt, io);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  CUfunction pk = cached_fn("cizpack_" + tag, dev, [&] { return codegen::emit_istft_pack(N, 256, dt, be_if, io); },
                            "orvane_zpack");
  // The buffer sizes come from the same helper that istft_raw_t uses for its memory tally, so the
  // check and the allocations below agree. The check comes before the first allocation.
  const StagedScratch sc = istft_staged_scratch("istft", N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(false);
  const CUdeviceptr tw = fft_lut<T>(N, 0);
  DBuf zc(sc.spectra_bytes(), cs);
  // The pack kernel writes M values per row, 256 to a block: n_fft 1024 has M = 512 and takes 2
  // blocks. It needs the twiddles of N, not M, because folding the N/2 + 1 bins into M values uses
  // the roots of the full length.
  launch_rows(pk, static_cast<unsigned>((M + 255) / 256), zp, zc.p, tw, true, nf, sb, sk, st, rows, "orvane_zpack",
              cs);
  DBuf frames(sc.frames_bytes(), cs);
  // M complex results occupy the space of N = 2M real samples, so the frames buffer can be read as
  // rows of N reals afterwards without a copy: 512 complex values are 1024 samples.
  fft_raw_t<T>(zc.p, frames.p, rows, M, true, false, dev_id, stream);
  window_and_normalize<T>(frames.p, yp, B, nf, s, center, length, dwin, dev, tag, cs, be_if);
}

template <class T>
void istft_odd_factor_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                            const Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id,
                            uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend be_if;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  io = io == Dtype::F16 ? Dtype::F16 : dt;
  const CUdevice dev = ensure_context(dev_id);
  const int N = s.n_fft, nb = N / 2 + 1;
  const int64_t rows = static_cast<int64_t>(checked_mul(B, nf));
  if (rows <= 0) return;
  const std::string tag = tag_of(s, dt, io);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  // An odd length cannot be folded in half, so the bins are only made contiguous. All N/2 + 1 of
  // them are kept, 501 for n_fft 1001.
  CUfunction gt = cached_fn("cizgather_" + tag, dev,
                            [&] { return codegen::emit_istft_gather(N, 256, dt, be_if, io); }, "orvane_zgather");
  const StagedScratch sc = istft_staged_scratch("istft", N, B, nf, sizeof(T) == 8, dev_id);
  sc.check(false);
  DBuf zc(sc.spectra_bytes(), cs);
  launch_rows(gt, static_cast<unsigned>((nb + 255) / 256), zp, zc.p, 0, false, nf, sb, sk, st, rows,
              "orvane_zgather", cs);
  DBuf frames(sc.frames_bytes(), cs);
  // The real transform takes the full N and yields N real samples per row, the same layout the
  // even member produces, so the final step is common to both.
  real_fft_raw_t<T>(zc.p, frames.p, rows, N, true, false, dev_id, stream);
  window_and_normalize<T>(frames.p, yp, B, nf, s, center, length, dwin, dev, tag, cs, be_if);
}

template <class T>
void istft_staged_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                        const Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id, uintptr_t stream,
                        Dtype io) {
  if (s.n_fft % 2)
    istft_odd_factor_raw_t<T>(zp, yp, B, nf, sb, sk, st, s, center, length, dwin, dev_id, stream, io);
  else
    istft_factor_raw_t<T>(zp, yp, B, nf, sb, sk, st, s, center, length, dwin, dev_id, stream, io);
}

#define ORVANE_ISTFT_STAGED(T)                                                                                      \
  template void istft_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, long long, long long, long long,          \
                                      const Spec&, bool, int64_t, CUdeviceptr, int, uintptr_t, Dtype);              \
  template void istft_odd_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, long long, long long, long long,      \
                                          const Spec&, bool, int64_t, CUdeviceptr, int, uintptr_t, Dtype);          \
  template void istft_staged_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, long long, long long, long long,          \
                                      const Spec&, bool, int64_t, CUdeviceptr, int, uintptr_t, Dtype);
// The template bodies live in this source file, so the types that other sources use must be
// instantiated here.
ORVANE_ISTFT_STAGED(float)
ORVANE_ISTFT_STAGED(double)
#undef ORVANE_ISTFT_STAGED

}  // namespace orvane::cuda
