/*
 * Runs the STFT and inverse-STFT gradients as chains of batched kernels over batch x frames rows,
 * with a scratch buffer between stages. The STFT gradient turns the incoming gradient into packed
 * spectrum rows, running the forward transform again when the output mode is real, and its tail
 * transforms, windows and crops them to the signal. The inverse-STFT gradient goes the other way,
 * from a padded signal gradient through windowed frames and a real FFT to the bins. Each driver
 * counts its buffers in a ScratchPlan and checks them before allocating, and queues its stages on
 * one stream in the order they depend on each other.
 */
#include "cuda/adjoint/adjoint_staged.h"

#include <algorithm>
#include <string>

#include "codegen/backend.h"
#include "codegen/ops/adjoint_stages.h"
#include "codegen/ops/istft_adjoint.h"
#include "codegen/ops/stft_adjoint.h"
#include "cuda/adjoint/adjoint_common.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/fft_work.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/raw/stft_staged.h"
#include "cuda/tables.h"
#include "dsp/memo_key.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Cache key part for frame length, hop and precision: float with n = 4096 and hop = 1024 gives
// "4096_1024_1". A kernel whose source depends on more, such as the output mode or window kind,
// must append that to the key, or two different kernels would share one entry.
template <class T>
std::string tag_of(int n, int hop) {
  return std::to_string(n) + "_" + std::to_string(hop) + "_" + (sizeof(T) == 8 ? "2" : "1");
}

size_t bytes(int64_t rows, int64_t per_row, const char* what) {
  return static_cast<size_t>(adjoint_mul(rows, per_row, what));
}

}  // namespace

// The counter and the returned size come from the same three factors, so a caller that allocates
// the result stays within what was counted. Six rows of 8 floats return 6 * 8 * 4 = 192 bytes.
size_t ScratchPlan::add(const char* what, int64_t rows, int64_t per_row, size_t es) {
  device.add(what, {rows, per_row}, es);
  return bytes(rows, adjoint_mul(per_row, static_cast<int64_t>(es), op_), op_);
}

// Both buffers hold n entries per row, not n / 2 + 1; the spectra entries are complex and take
// twice the bytes. One float row of n = 4096 needs 32768 bytes of spectra and 16384 of frames.
TailBufs stft_adjoint_tail_plan(ScratchPlan& p, int64_t rows, int n, bool dbl, int dev_id) {
  const size_t es = dbl ? 8 : 4;
  TailBufs t;
  t.spectra = p.add("frame spectra (batch x frames, n_fft) =", rows, n, 2 * es);
  t.frames = p.add("frames (batch x frames, n_fft) =", rows, n, es);
  fft_add_work_need(p.host, p.device, rows, n, dbl, false, dev_id);
  return t;
}

size_t stft_adjoint_factor_add_need(ScratchPlan& p, int64_t B, int nf, const Spec& s, OutMode mode, int dev_id) {
  const int n = s.n_fft;
  const bool dbl = s.dtype == Dtype::F64;
  const size_t es = dbl ? 8 : 4;
  const int64_t rows = adjoint_mul(B, nf, "stft_adjoint");
  const size_t packed = p.add("packed rows (batch x frames, n_fft) =", rows, n, 2 * es);
  // The forward run and the tail are separate steps because the driver's forward spectra go out of
  // scope before the tail allocates; only the packed rows are held across both. Complex output has
  // no forward run and so counts none.
  if (mode != OutMode::Complex) {
    ScratchPlan fwd = p.step();
    fwd.add("forward spectra (batch x frames, n_fft / 2 + 1) =", rows, n / 2 + 1, 2 * es);
    // The parity passed here follows the driver's choice between stft_factor_raw_t for even n and
    // stft_odd_factor_raw_t for odd n.
    fwd.staged(StagedScratch{"stft_adjoint", rows, n, n % 2 == 0, dbl, false, dev_id}, false);
    p.end_step(fwd);
  }
  ScratchPlan tail = p.step();
  stft_adjoint_tail_plan(tail, rows, n, dbl, dev_id);
  p.end_step(tail);
  return packed;
}

IstftAdjointBufs istft_adjoint_factor_add_need(ScratchPlan& p, int64_t B, int n_fft, int hop, int nf, bool dbl,
                                               int dev_id) {
  // All four live to the end.
  const size_t es = dbl ? 8 : 4;
  const int64_t rows = adjoint_mul(B, nf, "istft_adjoint");
  // Length of the overlapped grid: 5 frames with hop 256 and n_fft 1024 span 4 * 256 + 1024 = 2048
  // samples. The driver computes the same value for its kernels, so both formulas must agree.
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  IstftAdjointBufs b;
  b.gpad = p.add("padded gradient (batch, (frames - 1) * hop + n_fft) =", B, out_len, es);
  b.frames = p.add("frames (batch x frames, n_fft) =", rows, n_fft, es);
  b.spectra = p.add("frame spectra (batch x frames, n_fft / 2 + 1) =", rows, n_fft / 2 + 1, 2 * es);
  real_fft_add_work_need(p.host, p.device, rows, n_fft, dbl, false, dev_id);
  return b;
}

// The args array must contain the address row0 itself: the loop changes the value behind it
// between launches, and that is how each slice learns its first row.
void adjoint_row_launch(CUfunction fn, int64_t count, int64_t rows, void** args, long long* row0, const char* name,
                        CUstream stream) {
  const unsigned gx = static_cast<unsigned>((count + 255) / 256);
  // 150000 rows run as slices starting at 0, 65535 and 131070, the last one with 18930 rows. With
  // zero rows nothing is launched.
  for (int64_t r0 = 0; r0 < rows; r0 += kMaxGridY) {
    *row0 = r0;
    const unsigned rr = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, rows - r0));
    launch(fn, gx, rr, 0, args, name, stream);
  }
}

template <class T>
void stft_adjoint_tail_raw_t(uintptr_t packed, uintptr_t gxp, int64_t B, int64_t L, int nf, const Spec& s,
                             bool center, CUdeviceptr dwin, int dev_id, uintptr_t stream) {
  static const codegen::CudaBackend be;
  constexpr Dtype dt = dtype_of<T>();
  const CUdevice dev = ensure_context(dev_id);
  const int n = s.n_fft;
  const int64_t rows = adjoint_mul(B, nf, "stft_adjoint");
  const std::string tag = tag_of<T>(n, s.hop);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  ScratchPlan plan("stft_adjoint");
  // The factor driver has already counted these buffers within its own plan, but the tail can also
  // be called directly, so it counts and checks for itself and takes its sizes from this plan.
  const TailBufs tb = stft_adjoint_tail_plan(plan, rows, n, sizeof(T) == 8, dev_id);
  plan.check_current();
  // The transform writes a buffer of its own: no route ever sees its input
  // and output as one __restrict__ array.
  DBuf F(tb.spectra, cs);
  fft_raw_t<T>(packed, F.p, rows, n, false, false, dev_id, stream);
  DBuf fr(tb.frames, cs);
  {
    // The 256 given to the generator is the same 256 that adjoint_row_launch divides the element
    // count by; changing one without the other would leave elements uncovered or launch too many
    // blocks. The same holds for the other row kernels here.
    CUfunction fn = cached_fn("cgwreal_" + tag, dev, [&] { return codegen::emit_adjoint_wreal(n, 256, dt, be); },
                              "orvane_gwreal");
    CUdeviceptr f = F.p, o = fr.p, w = dwin;
    int NF = nf;
    long long row0 = 0;
    void* args[] = {&f, &o, &w, &NF, &row0};
    adjoint_row_launch(fn, n, rows, args, &row0, "orvane_gwreal", cs);
  }
  // The frames buffer holds one slot of n values per frame, which is the deterministic layout of
  // adjoint_alloc_graw, so the crop kernel is generated for that layout whatever the caller's plan
  // says.
  Spec cs_spec = s;
  cs_spec.deterministic = true;
  CUfunction crop = cached_fn("cgcrop_" + tag, dev, [&] { return codegen::emit_stft_adjoint_crop(cs_spec, be); },
                              "stft_adjoint_crop");
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * s.hop + n;
  // Without centring nothing was padded, so the crop starts at sample 0 of the grid.
  int l = static_cast<int>(L), pad = center ? n / 2 : 0, NF = nf;
  long long ol = out_len;
  // Batch rows in slices of the grid: the frames and the signal rows of a
  // slice start at its first batch row.
  for (int64_t b0 = 0; b0 < B; b0 += kMaxGridY) {
    const unsigned bb = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, B - b0));
    // The cast comes first so that the whole product is taken at pointer width; b0 * nf * n easily
    // exceeds an int. One batch row covers nf * n values of the frames but L values of the signal,
    // hence two different offsets.
    CUdeviceptr g = fr.p + static_cast<CUdeviceptr>(b0) * nf * n * sizeof(T);
    CUdeviceptr gx = static_cast<CUdeviceptr>(gxp) + static_cast<CUdeviceptr>(b0) * L * sizeof(T);
    void* args[] = {&g, &gx, &l, &pad, &NF, &ol};
    launch(crop, static_cast<unsigned>((L + 255) / 256), bb, 0, args, "stft_adjoint_crop", cs);
  }
}

// Brings each output mode to the same packed rows and leaves the rest to the tail. A complex
// gradient is already a spectrum gradient and is only repacked; a real one must be chained through
// the spectrum it was computed from, which is why xp is read in that branch alone.
template <class T>
void stft_adjoint_factor_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nf, long long sb,
                               long long sk, long long st, const Spec& s, bool center, int64_t L, OutMode mode,
                               double eps, CUdeviceptr dwin, int dev_id, uintptr_t stream) {
  static const codegen::CudaBackend be;
  constexpr Dtype dt = dtype_of<T>();
  const CUdevice dev = ensure_context(dev_id);
  const int n = s.n_fft, nb = n / 2 + 1;
  const int64_t rows = adjoint_mul(B, nf, "stft_adjoint");
  const std::string tag = tag_of<T>(n, s.hop);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  ScratchPlan plan("stft_adjoint");
  const size_t packed_bytes = stft_adjoint_factor_add_need(plan, B, nf, s, mode, dev_id);
  plan.check_current();
  DBuf packed(packed_bytes, cs);
  CUdeviceptr g = static_cast<CUdeviceptr>(gp), z = packed.p;
  int NF = nf;
  // The kernels take the strides and row0 as 64-bit arguments by address, so they need locals of
  // exactly this type.
  long long a = sb, b = sk, c = st, row0 = 0;
  if (mode == OutMode::Complex) {
    CUfunction fn = cached_fn("cgadjpack_" + tag, dev, [&] { return codegen::emit_adjoint_pack(n, 256, dt, be); },
                              "orvane_gadjpack");
    void* args[] = {&g, &z, &NF, &a, &b, &c, &row0};
    adjoint_row_launch(fn, n, rows, args, &row0, "orvane_gadjpack", cs);
  } else {
    // The caller's plan describes the gradient, so the forward run gets a copy with complex
    // output, the parity of n and the padding the signal was framed with. The spectra it yields
    // must be those of the original forward call, or the chain rule would be applied at the wrong
    // point.
    Spec fs = s;
    fs.out_mode = OutMode::Complex;
    fs.odd_frames = n % 2 != 0;
    fs.pad = center ? n / 2 : 0;
    DBuf X(bytes(rows, adjoint_mul(nb, 2 * sizeof(T), "stft_adjoint"), "stft_adjoint"), cs);
    if (n % 2)
      stft_odd_factor_raw_t<T>(xp, X.p, B, L, nf, fs, dwin, dev_id, stream, dt, dt);
    else
      stft_factor_raw_t<T>(xp, X.p, B, L, nf, fs, dwin, dev_id, stream, dt, dt);
    std::string key = "cgchain_" + tag + "_m" + std::to_string(static_cast<int>(mode));
    // eps is passed to the generator, so for decibels a different eps needs an entry of its own;
    // the other modes share one.
    if (mode == OutMode::DB) key += "_e" + eps_key(eps);
    CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_adjoint_chain(n, 256, dt, be, mode, eps); },
                              "orvane_gchain");
    CUdeviceptr x = X.p;
    void* args[] = {&g, &x, &z, &NF, &a, &b, &c, &row0};
    adjoint_row_launch(fn, n, rows, args, &row0, "orvane_gchain", cs);
  }
  stft_adjoint_tail_raw_t<T>(packed.p, gxp, B, L, nf, s, center, dwin, dev_id, stream);
}

// Four stages: padded gradient, windowed frames, real FFT, store. The first runs per batch row,
// the others per frame, so only the first slices over B while the rest go through
// adjoint_row_launch or the FFT with B * nf rows.
template <class T>
void istft_adjoint_factor_raw_t(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center,
                                int nf, const Spec& s, CUdeviceptr dwin, int dev_id, uintptr_t stream) {
  static const codegen::CudaBackend be;
  constexpr Dtype dt = dtype_of<T>();
  const CUdevice dev = ensure_context(dev_id);
  const int nb = n_fft / 2 + 1, pad = center ? n_fft / 2 : 0;
  const int64_t rows = adjoint_mul(B, nf, "istft_adjoint");
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  // The first kernel is generated from the whole plan, so the window kind joins the key.
  const std::string tag = tag_of<T>(n_fft, hop) + "_" + std::to_string(s.win_kind);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  ScratchPlan plan("istft_adjoint");
  const IstftAdjointBufs ib = istft_adjoint_factor_add_need(plan, B, n_fft, hop, nf, sizeof(T) == 8, dev_id);
  plan.check_current();
  DBuf gpad(ib.gpad, cs);
  {
    CUfunction fn = cached_fn("ciapre_" + tag, dev, [&] { return codegen::emit_istft_adjoint_pre(s, be); },
                              "istft_adjoint_pre");
    const int64_t gx = (out_len + 255) / 256;
    CUdeviceptr w = dwin;
    int l = static_cast<int>(L), p = pad, NF = nf;
    long long ol = out_len;
    // The signal gradient advances by L values per batch row and the padded gradient by out_len,
    // so each slice moves the two pointers by different amounts.
    for (int64_t b0 = 0; b0 < B; b0 += kMaxGridY) {
      const unsigned bb = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, B - b0));
      CUdeviceptr gy = static_cast<CUdeviceptr>(gyp) + static_cast<CUdeviceptr>(b0) * L * sizeof(T);
      CUdeviceptr gq = gpad.p + static_cast<CUdeviceptr>(b0) * out_len * sizeof(T);
      void* args[] = {&gy, &gq, &w, &l, &p, &NF, &ol};
      launch(fn, static_cast<unsigned>(gx), bb, 0, args, "istft_adjoint_pre", cs);
    }
  }
  DBuf fr(ib.frames, cs);
  {
    CUfunction fn = cached_fn("ciagather_" + tag, dev,
                              [&] { return codegen::emit_istft_adjoint_gather(n_fft, 256, dt, be, false); },
                              "orvane_giadjgather");
    // The gather kernel gets hop and out_len to find a frame's samples within its padded row; each
    // row it writes is one frame of n_fft values.
    CUdeviceptr gq = gpad.p, f = fr.p, w = dwin;
    int NF = nf, h = hop;
    long long ol = out_len, row0 = 0;
    void* args[] = {&gq, &f, &w, &NF, &h, &ol, &row0};
    adjoint_row_launch(fn, n_fft, rows, args, &row0, "orvane_giadjgather", cs);
  }
  DBuf Z(ib.spectra, cs);
  // Each row of n_fft real values becomes n_fft / 2 + 1 complex bins, the row size counted for Z.
  real_fft_raw_t<T>(fr.p, Z.p, rows, n_fft, false, false, dev_id, stream);
  CUfunction fn = cached_fn("ciastore_" + tag, dev,
                            [&] { return codegen::emit_istft_adjoint_store(n_fft, 256, dt, be, 0); },
                            "orvane_giadjstore");
  CUdeviceptr zc = Z.p, gz = static_cast<CUdeviceptr>(gzp);
  long long row0 = 0;
  void* args[] = {&zc, &gz, &row0};
  // Only the bins are stored, so the count is nb: n_fft = 8192 has 4097 bins and takes 17 blocks
  // across.
  adjoint_row_launch(fn, nb, rows, args, &row0, "orvane_giadjstore", cs);
}

#define ORVANE_ADJ_STAGED(T)                                                                                         \
  template void stft_adjoint_factor_raw_t<T>(uintptr_t, uintptr_t, uintptr_t, int64_t, int, long long, long long,  \
                                             long long, const Spec&, bool, int64_t, OutMode, double, CUdeviceptr,  \
                                             int, uintptr_t);                                                      \
  template void stft_adjoint_tail_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, bool,         \
                                           CUdeviceptr, int, uintptr_t);                                           \
  template void istft_adjoint_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, int, bool, int,         \
                                              const Spec&, CUdeviceptr, int, uintptr_t);
// Both precisions are instantiated here because the template bodies are visible only in this
// source file.
ORVANE_ADJ_STAGED(float)
ORVANE_ADJ_STAGED(double)
#undef ORVANE_ADJ_STAGED

}  // namespace orvane::cuda
