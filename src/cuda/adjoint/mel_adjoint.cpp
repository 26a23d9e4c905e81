/*
 * Computes input-signal gradients for mel spectrograms and for cepstra. The mel driver reruns the
 * forward transform from the signal, weights the incoming band gradient back onto the frequency
 * bins, and takes the STFT adjoint to reach samples. It does so either in one fused kernel
 * followed by a crop, or in stages through global memory when the fused kernel does not fit. The
 * cepstra driver sits on top: it recomputes the log-mel spectrogram, turns the cepstral gradient
 * into a log-mel gradient, and hands that to the mel driver. Each route has a matching memory
 * count that must list the same buffers as the run, since it is checked before they are allocated.
 */
#include "cuda/adjoint/mel_adjoint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/ops/cepstra.h"
#include "codegen/ops/mel_adjoint.h"
#include "codegen/ops/stft_adjoint.h"
#include "codegen/preamble.h"
#include "codegen/spec.h"
#include "cuda/adjoint/adjoint_common.h"
#include "cuda/adjoint/adjoint_staged.h"
#include "cuda/adjoint/stft_adjoint.h"
#include "cuda/array_arg.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/mel.h"
#include "cuda/raw/stft.h"
#include "cuda/tables.h"
#include "cuda/tables_mel.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "dsp/memo_key.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;

namespace {

// Both products go through adjoint_mul in signed 64 bits, and only the finished size is cast to
// size_t. The label names the operation on whose behalf the size is computed.
size_t bytes3(int64_t a, int64_t b, int64_t c, const char* what) {
  return static_cast<size_t>(adjoint_mul(adjoint_mul(a, b, what), c, what));
}

// The bank is held in double for both precisions; the device tables are built from it per element
// type.
cpu::RealArrayT<double> bank_of(const py::object& fb) {
  auto bank = array_arg<cpu::RealArrayT<double>>(fb, "mel_adjoint: fb");
  return bank;
}

// The staged route's buffers, counted into p before the first is
// allocated: the filter-bank and window tables; the forward spectra, held
// to the end, beside the forward run as a step; the coefficients and the
// packed rows, held through the tail, which is the last step.
struct MelAdjointBufs {
  // Sizes in bytes, filled in by the counting function and then used for the allocations, so that
  // the count and the run cannot drift apart.
  size_t spectra = 0, coefs = 0, packed = 0;
};

// Keep this in step with mel_adjoint_staged: a buffer added there must be counted here, in the
// same lifetime. Entries added directly to p stay held, while those inside a step belong to work
// that has finished before the next entry is needed.
template <class T>
MelAdjointBufs mel_adjoint_staged_add_need(ScratchPlan& p, int64_t B, int n_mels, int nf,
                                           const cpu::RealArrayT<double>& fb, const codegen::Spec& s, bool center,
                                           int64_t L, const py::object& wobj, CUdevice dev, int dev_id) {
  constexpr Dtype dt = dtype_of<T>();
  const int n_fft = s.n_fft, nb = n_fft / 2 + 1;
  const int64_t rows = adjoint_mul(B, nf, "mel_adjoint");
  // Without bands the staged run skips the coefficient kernel and never asks for these tables, so
  // they are not counted either.
  if (n_mels > 0) mel_tables_need<T>(p.device, fb, n_fft, false);
  mel_bin_tables_need<T>(p.device, fb, n_fft);
  window_table_need<T>(p.device, wobj, n_fft, false);
  MelAdjointBufs b;
  // One complex value per bin and row: batch 2 with 5 frames and n_fft 1024 in float needs 10 *
  // 513 * 8 = 41040 bytes.
  b.spectra = p.add("forward spectra (batch x frames, n_fft / 2 + 1) =", rows, nb, 2 * sizeof(T));
  RunNeed forward = p.step();
  // The plan has to describe the same call that mel_adjoint_staged makes to stft_raw_t: complex
  // output, eps 0 and the same padding. A different mode here would count the buffers of another
  // route.
  stft_raw_add_need<T>(forward,
                       stft_route_plan(dt, dt, n_fft, s.hop, center ? n_fft / 2 : 0, static_cast<int>(L), nf,
                                       OutMode::Complex, 0.0, device_smem_cap(dev), true),
                       wobj, B, nf, dev_id);
  p.end_step(forward);
  b.coefs = p.add("coefficients (batch x frames, n_mels) =", rows, n_mels, sizeof(T));
  b.packed = p.add("packed rows (batch x frames, n_fft / 2 + 1) =", rows, nb, 2 * sizeof(T));
  ScratchPlan tail = p.step();
  stft_adjoint_tail_plan(tail, rows, n_fft, sizeof(T) == 8, dev_id);
  p.end_step(tail);
  return b;
}

// Whether mel_adjoint_raw_t takes the staged route.
bool mel_adjoint_staged_route(CUdevice dev, int n_fft, int n_mels, Dtype dt) {
  // Two independent reasons lead to the staged route: the fused kernel wants more shared memory
  // than the device cap, or the transform length passes the Bluestein gate. The counting code and
  // the driver both ask this function, so they agree on the route.
  return device_smem_cap(dev) < codegen::mel_adjoint_shared_bytes(n_fft, n_mels, dt) || bluestein_gpu_gate(n_fft);
}

// All mel_adjoint_raw_t allocates on either route, counted into `need`.
template <class T>
void mel_adjoint_add_need(RunNeed& need, int64_t B, int n_mels, int nf, const cpu::RealArrayT<double>& fb,
                          const codegen::Spec& s, bool center, int64_t L, const py::object& wobj, CUdevice dev,
                          int dev_id) {
  if (mel_adjoint_staged_route(dev, s.n_fft, n_mels, dtype_of<T>())) {
    ScratchPlan p("mel_adjoint");
    // The plan starts from what the caller has already counted and its total is copied back below.
    // Starting from an empty plan would lose, for example, the log-mel buffers that the cepstra
    // gradient holds around this call.
    static_cast<RunNeed&>(p) = need;
    mel_adjoint_staged_add_need<T>(p, B, n_mels, nf, fb, s, center, L, wobj, dev, dev_id);
    need = p;
    return;
  }
  // The fused route needs both views of the bank, by band and by bin, in addition to the buffers
  // shared with the other fused adjoints.
  adjoint_add_fused_need<T>(need, s, B, nf, wobj);
  mel_tables_need<T>(need.device, fb, s.n_fft, false);
  mel_bin_tables_need<T>(need.device, fb, s.n_fft);
}

// Frames whose fused kernel does not fit: the spectra in global memory,
// the coefficient and per-bin kernels over all rows, then the staged STFT
// adjoint tail (transform, window, reproducible overlap in frame order).
template <class T>
void mel_adjoint_staged(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int n_mels, int nf, long long sb,
                        long long sk, long long st, const cpu::RealArrayT<double>& fb, const codegen::Spec& s,
                        bool center, int64_t L, const py::object& wobj, CUdevice dev, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  const int n_fft = s.n_fft, nb = n_fft / 2 + 1;
  static const codegen::CudaBackend be;
  const CUstream cs = reinterpret_cast<CUstream>(stream);
  const int64_t rows = adjoint_mul(B, nf, "mel_adjoint");
  const bool db = s.out_mode == OutMode::DB;
  // The plan is rebuilt here even when a caller such as the cepstra gradient has already counted
  // it, because the buffer sizes come from it. The check comes before the first DBuf.
  ScratchPlan plan("mel_adjoint");
  const MelAdjointBufs mb = mel_adjoint_staged_add_need<T>(plan, B, n_mels, nf, fb, s, center, L, wobj, dev, dev_id);
  plan.check_current();
  // The spectra of the forward run, (item, frame, bin).
  DBuf S(mb.spectra, cs);
  // Always complex output with eps 0, whatever the mel output mode is: the power and the dB scale
  // are handled by the coefficient and packing kernels.
  stft_raw_t<T>(xp, S.p, B, L, n_fft, s.hop, center, "complex", 0.0, wobj, false, dev_id, stream);
  // With no bands the coefficient size is 0, so at least one byte is requested to keep a buffer
  // whose address can be passed to the packing kernel.
  DBuf coef(std::max<size_t>(mb.coefs, 1), cs);
  const std::string tag = std::to_string(n_mels) + "_" + std::to_string(nb) + "_" + dnum(dt) + "_p" +
                          std::to_string(s.mel_pow);
  // Both kernels below take this by address in their argument lists, and the row launcher gets the
  // same address, so the first row of a launch can change without rebuilding the arguments. It
  // must therefore outlive both blocks.
  long long row0 = 0;
  if (n_mels > 0) {
    std::string key = "cmacoef_" + tag;
    // In dB mode eps is given to the kernel generator, so kernels for two eps values need separate
    // cache entries. In the other modes the key leaves it out and one kernel serves all values.
    if (db) key += "_db" + eps_key(s.eps);
    CUfunction fc = cached_fn(
        key, dev, [&] { return codegen::emit_mel_adjoint_coef(n_mels, nb, 256, dt, be, db, s.mel_pow, s.eps); },
        "orvane_meladjcoef");
    const MelTables& mt = mel_tables_for<T>(fb, n_fft, false);
    CUdeviceptr g = gp, X = S.p, c = coef.p, lo = mt.lo, off = mt.off, w = mt.w;
    int nfi = nf;
    // Strides of the caller's gradient by item, band and frame. They are launch arguments, so a
    // gradient in any such layout uses the same compiled kernel.
    long long b_ = sb, k_ = sk, t_ = st;
    void* args[] = {&g, &X, &lo, &off, &w, &c, &nfi, &b_, &k_, &t_, &row0};
    adjoint_row_launch(fc, n_mels, rows, args, &row0, "orvane_meladjcoef", cs);
  }
  DBuf packed(mb.packed, cs);
  {
    const MelBinTables& bt = mel_bin_tables_for<T>(fb, n_fft);
    // Positivity is tested in the working precision, not in double. The result changes the
    // generated code, hence the extra suffix in the key.
    const bool zero_bins = db && codegen::eps_positive(s.eps, dt);
    // Rows of the nb bins themselves, unconjugated: the tail's inverse real
    // transform takes them as they are.
    CUfunction fp = cached_fn("cmapack_" + std::to_string(nb) + "_" + tag + (zero_bins ? "_z" : "") + "_h", dev,
                              [&] {
                                return codegen::emit_mel_adjoint_pack(nb, n_mels, nb, 256, dt, be, s.mel_pow, false,
                                                                      zero_bins);
                              },
                              "orvane_meladjpack");
    CUdeviceptr X = S.p, c = coef.p, bo = bt.off, bb = bt.band, bw = bt.w, out = packed.p;
    void* args[] = {&X, &c, &bo, &bb, &bw, &out, &row0};
    adjoint_row_launch(fp, nb, rows, args, &row0, "orvane_meladjpack", cs);
  }
  // The tail overlaps the frames and removes the padding, writing L samples per item to gxp. It
  // reads the packed rows, so it has to be queued after the packing kernel.
  stft_adjoint_tail_raw_t<T>(packed.p, gxp, B, L, nf, s, center, window_table_for<T>(wobj, n_fft, false), dev_id,
                             stream);
}

}  // namespace

// The incoming gradient is addressed by three strides, while x and gx are dense rows of L samples.
// Shape, geometry and frame count are checked before the empty-batch return, so wrong arguments
// raise even for an empty batch; the pointers are checked only after it.
template <class T>
void mel_adjoint_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int n_mels, int nf, long long sb,
                       long long sk, long long st, const cpu::RealArrayT<double>& fb, int n_fft, int hop, bool center,
                       int64_t L, double power, const std::string& output, double eps, const py::object& wobj,
                       bool half_io, int deterministic, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  adjoint_refuse_half(half_io);
  // The dimension count is tested first because reading shape(1) of a one-dimensional bank would
  // be out of range. For n_fft 1024 the bank must have 513 columns.
  if (fb.ndim() != 2 || fb.shape(0) != n_mels || fb.shape(1) != n_fft / 2 + 1 || n_mels < 0)
    throw std::invalid_argument("mel_adjoint: filterbank shape must be (n_mels, n_fft/2+1)");
  const OutMode mode = mel_output_mode(output);
  const int nb = n_fft / 2 + 1;
  adjoint_check_geometry("mel_adjoint", n_fft, hop, nb, nf, L, center);
  const int pad = center ? n_fft / 2 : 0;
  // The frames of the forward run, and only those.
  if (stft_frames_checked(L, n_fft, hop, pad, "mel_adjoint") != nf)
    throw std::invalid_argument("mel_adjoint: frames must be " +
                                std::to_string(stft_frames_checked(L, n_fft, hop, pad, "mel_adjoint")) + ", got " +
                                std::to_string(nf));
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  check_device_ptr(xp, bytes3(B, L, sizeof(T), "mel_adjoint"), sizeof(T), dev_id, "mel_adjoint: x_ptr");
  check_device_ptr(gxp, bytes3(B, L, sizeof(T), "mel_adjoint"), sizeof(T), dev_id, "mel_adjoint: gx_ptr");
  // With no bands the gradient is empty and its pointer may be null, so it is not examined.
  if (n_mels > 0) check_strided_ptr(gp, B, n_mels, nf, sb, sk, st, sizeof(T), dev_id, "mel_adjoint: g_ptr");
  const CUstream cs = reinterpret_cast<CUstream>(stream);
  const int mel_pow = mel_bin_power(power);
  const int64_t shared = codegen::mel_adjoint_shared_bytes(n_fft, n_mels, dt);
  // The fields set below complete the description from which the kernels are generated, and each
  // that varies is also written into the cache key further down. A new field that alters the code
  // must be added to the key as well.
  codegen::Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, deterministic != 0);
  s.pad = pad;
  s.n_mels = n_mels;
  s.mel_pow = mel_pow;
  s.out_mode = mode;
  s.eps = eps;
  if (mel_adjoint_staged_route(dev, n_fft, n_mels, dt)) {
    mel_adjoint_staged<T>(gp, xp, gxp, B, n_mels, nf, sb, sk, st, fb, s, center, L, wobj, dev, dev_id, stream);
    return;
  }
  // Checked only on this route, where the batch is a grid dimension of the launch. The staged
  // route runs its own kernels over flattened rows of batch times frames.
  adjoint_check_batch(B, "mel_adjoint");
  RunNeed need("mel_adjoint");
  mel_adjoint_add_need<T>(need, B, n_mels, nf, fb, s, center, L, wobj, dev, dev_id);
  need.check_current();
  // The key holds the bit pattern of eps because std::to_string prints six decimals: 1e-10 and
  // 1e-12 would both become 0.000000 and share one kernel.
  long long ebits = 0;
  std::memcpy(&ebits, &eps, sizeof ebits);
  const std::string key = "adj_mel_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                          std::to_string(sizeof(T) == 8 ? 2 : 1) + "_" + std::to_string(s.win_kind) + "_" +
                          std::to_string(static_cast<int>(mode)) + "_" + std::to_string(n_mels) + "_" +
                          std::to_string(pad) + "_" + std::to_string(ebits) + "_" + std::to_string(mel_pow) + "_" +
                          std::to_string(deterministic) + "_d" + std::to_string(dev_id);
  static const codegen::CudaBackend be;
  // Both functions use the same key and are told apart by the entry name in the last argument.
  CUfunction fnM = cached_fn(key, dev, [&] { return codegen::emit_mel_adjoint(s, be); }, "mel_adjoint");
  CUfunction fnC = cached_fn(key, dev, [&] { return codegen::emit_stft_adjoint_crop(s, be); }, "stft_adjoint_crop");
  const MelTables& mt = mel_tables_for<T>(fb, n_fft, false);
  const MelBinTables& bt = mel_bin_tables_for<T>(fb, n_fft);
  CUdeviceptr win = window_table_for<T>(wobj, n_fft, false);
  CUdeviceptr tw = adjoint_lut<T>(n_fft);
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  // Scratch for the gradient at the padded length, which the crop kernel then reduces to L
  // samples. For 5 frames, hop 256 and n_fft 1024 that length is 2048.
  DBuf graw = adjoint_alloc_graw<T>(s, B, nf, out_len, cs);
  require_smem(static_cast<size_t>(shared), dev, "mel_adjoint: n_fft");
  CUdeviceptr g = gp, x = xp, gr = graw.p, lo = mt.lo, off = mt.off, w = mt.w, bo = bt.off, bb = bt.band, bw = bt.w;
  int n = nf, l = static_cast<int>(L);
  long long ol = out_len, a = sb, b = sk, c = st;
  // The order must match the parameter list of the generated kernel, as the launch passes bare
  // addresses without types. The last three are the item, band and frame strides.
  void* args[] = {&g, &x, &gr, &win, &lo, &off, &w, &bo, &bb, &bw, &tw, &n, &l, &ol, &a, &b, &c};
  launch(fnM, static_cast<unsigned>(nf), static_cast<unsigned>(B), static_cast<unsigned>(codegen::adjoint_tpf(n_fft)),
         static_cast<unsigned>(shared), args, "mel_adjoint", cs);
  // Queued on the same stream as the main kernel, which fills graw; on another stream it could
  // read the scratch before it is written.
  adjoint_crop_launch(fnC, graw.p, gxp, L, pad, nf, out_len, B, cs);
}

void mel_adjoint_raw(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int n_mels, int nf, long long sb,
                     long long sk, long long st, const py::object& fb, int n_fft, int hop, bool center, int64_t L,
                     double power, const std::string& output, double eps, const py::object& w, int prec,
                     int deterministic, int dev_id, uintptr_t stream) {
  // Refused before the bank is converted, so half precision fails with its own message; the driver
  // is then told false for its half flag.
  adjoint_refuse_half(prec == 0);
  const auto bank = bank_of(fb);
  if (prec == 2)
    mel_adjoint_raw_t<double>(gp, xp, gxp, B, n_mels, nf, sb, sk, st, bank, n_fft, hop, center, L, power, output, eps,
                              w, false, deterministic, dev_id, stream);
  else
    mel_adjoint_raw_t<float>(gp, xp, gxp, B, n_mels, nf, sb, sk, st, bank, n_fft, hop, center, L, power, output, eps,
                             w, false, deterministic, dev_id, stream);
}

namespace {

// Everything the cepstra gradient allocates, refused before the first
// allocation when the device cannot hold it: the log-mel spectrogram held
// throughout beside the forward mel run (a step), the DCT table, the peaks,
// the log-mel gradient, then the mel gradient as the last step.  A bank or
// length the mel drivers refuse is left to their own messages.
template <class T>
void cepstra_adjoint_check_need(int64_t B, int64_t L, const cpu::RealArrayT<double>& fb, int n_fft, int hop,
                                bool center, int n_out, double lifter, bool floor, double eps, const py::object& wobj,
                                int deterministic, int nf, CUdevice dev, int dev_id) {
  constexpr Dtype dt = dtype_of<T>();
  // Also guards the code below, which divides the work by bands and bins and would otherwise
  // describe buffers for a bank that cannot be used.
  if (fb.ndim() != 2 || fb.shape(1) != n_fft / 2 + 1 || n_fft < 2 || fb.shape(0) <= 0) return;
  const int n_in = static_cast<int>(fb.shape(0));
  const int pad = center ? n_fft / 2 : 0;
  RunNeed need("cepstra_adjoint");
  need.device.add("log-mel spectrogram (batch, frames, bands) =", {B, nf, n_in}, sizeof(T));
  // The forward mel run is a step because its scratch is finished with before the gradient buffers
  // are needed, whereas the spectrogram above stays until the end.
  RunNeed forward = need.step();
  mel_raw_add_need<T>(forward,
                      mel_raw_route(dt, false, n_fft, hop, pad, codegen::checked_int(L, "mel: length"), nf,
                                    OutMode::DB, eps, n_in, 2.0, device_smem_cap(dev)),
                      fb, wobj, false, B, nf, dev_id);
  need.end_step(forward);
  dct_table_need<T>(need.device, std::max(n_out, 1), n_in, lifter);
  // Without a floor the run still allocates one element for each, so the count uses 1 in place of
  // the batch: 8 bytes for the single position.
  need.device.add("peaks (batch,) =", {floor ? B : 1}, sizeof(T)).add("peak positions (batch,) =", {floor ? B : 1}, 8);
  need.device.add("log-mel gradient (batch, frames, bands) =", {B, nf, n_in}, sizeof(T));
  // Counted last, on top of the held buffers, because the mel gradient runs while M, the peaks and
  // gM are all still alive.
  RunNeed grad = need.step();
  codegen::Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, deterministic != 0);
  s.pad = pad;
  s.n_mels = n_in;
  mel_adjoint_add_need<T>(grad, B, n_in, nf, fb, s, center, L, wobj, dev, dev_id);
  need.end_step(grad);
  need.check_current();
}

}  // namespace

// The forward log-mel values are recomputed rather than passed in, since the floor depends on
// them. The signal is transformed twice: once here for the spectrogram and again inside the mel
// gradient.
template <class T>
void cepstra_adjoint_raw_t(uintptr_t gcp, uintptr_t xp, uintptr_t gxp, int64_t B, int64_t L,
                           const cpu::RealArrayT<double>& fb, int n_fft, int hop, bool center, int n_out,
                           double lifter, double top_db, double eps, const py::object& wobj, int deterministic,
                           int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  static const codegen::CudaBackend be;
  const CUdevice dev = ensure_context(dev_id);
  if (fb.ndim() < 1) throw py::index_error("invalid axis: the filter bank has no axis");
  const int n_in = codegen::checked_int(fb.shape(0), "cepstra_adjoint: n_mels");
  if (n_out < 0) throw std::invalid_argument("cepstra_adjoint: n_out must be non-negative");
  if (hop < 1) throw std::invalid_argument("cepstra_adjoint: hop must be >= 1");
  const int pad = center ? n_fft / 2 : 0;
  // The frame count is derived from the signal length, not supplied by the caller. The cepstral
  // gradient must therefore hold n_out by this many frames per item.
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "mel");
  const bool floor = top_db >= 0;  // NaN: no floor
  if (B <= 0) return;
  // With n_out 0 the size would be 0, so at least one byte is checked.
  check_device_ptr(gcp, std::max<size_t>(bytes3(adjoint_mul(B, n_out, "cepstra_adjoint"), nf, sizeof(T),
                                                "cepstra_adjoint"), 1),
                   sizeof(T), dev_id, "cepstra_adjoint: gc_ptr");
  // Refused before any work is queued.
  adjoint_check_batch(B, "orvane_cepadj");
  const CUstream cs = reinterpret_cast<CUstream>(stream);
  const size_t mbytes = std::max<size_t>(bytes3(adjoint_mul(B, nf, "cepstra_adjoint"), n_in, sizeof(T),
                                                "cepstra_adjoint"), 1);
  cepstra_adjoint_check_need<T>(B, L, fb, n_fft, hop, center, n_out, lifter, floor, eps, wobj, deterministic, nf,
                                dev, dev_id);
  DBuf M(mbytes, cs);
  // Power 2, dB output and eps must be the same as in the mel gradient call at the end, or the
  // gradient would belong to a different spectrogram than the one the floor was computed on.
  mel_raw_t<T>(xp, M.p, B, L, fb, n_fft, hop, center, 2.0, "db", eps, wobj, false, dev_id, stream);
  const CUdeviceptr D = dct_table_for<T>(std::max(n_out, 1), std::max(n_in, 1), lifter);
  // The adjoint kernel takes the peak address in both variants, so a single unused element stands
  // in when there is no floor.
  DBuf peak(floor ? static_cast<size_t>(B) * sizeof(T) : sizeof(T), cs);
  DBuf idx(floor ? static_cast<size_t>(B) * 8 : 8, cs);
  const std::string tag = std::to_string(n_in) + "_" + std::to_string(n_out) + "_" + dnum(dt);
  if (floor) {
    CUfunction fm = cached_fn("cepmaxi_" + dnum(dt), dev, [&] { return codegen::emit_cepstra_maxidx(dt, be); },
                              "orvane_cepmaxi");
    CUdeviceptr m = M.p, pk = peak.p, ix = idx.p;
    // Each item is searched over all its frames and bands together, so the peak is per item: 100
    // frames of 80 bands give 8000 values. The product is formed in 64 bits.
    long long n = static_cast<long long>(nf) * n_in;
    void* args[] = {&m, &pk, &ix, &n};
    launch(fm, static_cast<unsigned>(B), 1, 256, 4096, args, "orvane_cepmaxi", cs);
  }
  DBuf gM(mbytes, cs);
  CUdeviceptr m = M.p, g = gM.p, gc = gcp, d = D, pk = peak.p, ix = idx.p;
  long long nf64 = nf;
  // A negative or NaN top_db never reaches the kernel; it sees 0, and the variant without a floor
  // is chosen by the key suffix below.
  T tdb = floor ? static_cast<T>(top_db) : T(0);
  const int64_t count = static_cast<int64_t>(nf) * n_in;
  // An empty spectrogram would ask for a grid of zero blocks, so both kernels are skipped.
  if (count > 0) {
    CUfunction fa = cached_fn("cepadj_" + tag + (floor ? "_c" : ""), dev,
                              [&] { return codegen::emit_cepstra_adj(n_in, n_out, dt, floor, be); }, "orvane_cepadj");
    void* args[] = {&m, &g, &gc, &d, &pk, &nf64, &tdb};
    launch(fa, static_cast<unsigned>((count + 255) / 256), static_cast<unsigned>(B), 0, args, "orvane_cepadj", cs);
    // A floored cell equals the peak minus top_db, so its gradient belongs to the peak: with a
    // peak of -3 dB and top_db 80, a cell at -90 reads as -83 and moves with the peak. This pass
    // gets the peak positions as well as the gradient buffer written above, so it must come
    // second.
    if (floor) {
      CUfunction fs = cached_fn("cepcsum_" + tag, dev, [&] { return codegen::emit_cepstra_csum(n_in, n_out, dt, be); },
                                "orvane_cepcsum");
      void* a2[] = {&m, &g, &gc, &d, &pk, &ix, &nf64, &tdb};
      launch(fs, static_cast<unsigned>(B), 1, 256, 256 * sizeof(T), a2, "orvane_cepcsum", cs);
    }
  }
  // The log-mel gradient is stored by item, frame and band, so the strides are nf * n_in, 1 for
  // bands and n_in for frames. With 100 frames and 80 bands, item 1, band 3, frame 2 lies at 8000
  // + 3 + 160 = 8163.
  mel_adjoint_raw_t<T>(gM.p, xp, gxp, B, n_in, nf, static_cast<long long>(nf) * n_in, 1, n_in, fb, n_fft, hop, center,
                       L, 2.0, "db", eps, wobj, false, deterministic, dev_id, stream);
}

// Shares the precision codes of the mel entry: 2 is double, 0 is refused up front and other values
// run in float.
void cepstra_adjoint_raw(uintptr_t gcp, uintptr_t xp, uintptr_t gxp, int64_t B, int64_t L, const py::object& fb,
                         int n_fft, int hop, bool center, int n_out, double lifter, double top_db, double eps,
                         const py::object& w, int prec, int deterministic, int dev_id, uintptr_t stream) {
  adjoint_refuse_half(prec == 0);
  const auto bank = bank_of(fb);
  if (prec == 2)
    cepstra_adjoint_raw_t<double>(gcp, xp, gxp, B, L, bank, n_fft, hop, center, n_out, lifter, top_db, eps, w,
                                  deterministic, dev_id, stream);
  else
    cepstra_adjoint_raw_t<float>(gcp, xp, gxp, B, L, bank, n_fft, hop, center, n_out, lifter, top_db, eps, w,
                                 deterministic, dev_id, stream);
}

// The template bodies live in this source file, so both element types are instantiated here for
// callers that see only the declarations. A changed signature has to be repeated in this macro.
#define ORVANE_MEL_ADJ(T)                                                                                            \
  template void mel_adjoint_raw_t<T>(uintptr_t, uintptr_t, uintptr_t, int64_t, int, int, long long, long long,       \
                                     long long, const cpu::RealArrayT<double>&, int, int, bool, int64_t, double,      \
                                     const std::string&, double, const py::object&, bool, int, int, uintptr_t);      \
  template void cepstra_adjoint_raw_t<T>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t,                          \
                                         const cpu::RealArrayT<double>&, int, int, bool, int, double, double, double, \
                                         const py::object&, int, int, uintptr_t);
ORVANE_MEL_ADJ(float)
ORVANE_MEL_ADJ(double)
#undef ORVANE_MEL_ADJ

}  // namespace orvane::cuda
