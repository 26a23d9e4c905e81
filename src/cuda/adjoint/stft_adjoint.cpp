/*
 * Carries a gradient with respect to STFT output back to the signal, on the GPU, in float or
 * double. One path takes the gradient of the complex spectrum; the other takes the gradient of a
 * magnitude, power or dB output and also reads the signal. Both check arguments first, then choose
 * between a fused kernel, when the transform fits it, and a staged factor route. The fused route
 * counts its memory need, fetches cached kernels and tables, overlap-adds frames into a scratch
 * buffer and crops that buffer into the caller's gradient rows. The crop reads what the first
 * kernel wrote, so both launches go on the same stream in that order.
 */
#include "cuda/adjoint/stft_adjoint.h"

#include <cstring>
#include <stdexcept>

#include "codegen/backend.h"
#include "codegen/ops/stft_adjoint.h"
#include "cuda/adjoint/adjoint_common.h"
#include "cuda/adjoint/adjoint_staged.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Precision digit of the kernel cache keys: 1 for float, 2 for double. Without it the two
// instantiations would ask for different code under one key.
template <class T>
int dt_code() {
  return sizeof(T) == 8 ? 2 : 1;
}

}  // namespace

// The match is exact and case-sensitive. OutMode::Complex cannot be reached from here, because the
// complex gradient has its own entry point.
OutMode adjoint_mode_from(const std::string& output) {
  if (output == "magnitude") return OutMode::Magnitude;
  if (output == "power") return OutMode::Power;
  if (output == "db") return OutMode::DB;
  throw std::invalid_argument("stft_adjoint: output must be 'magnitude', 'power' or 'db', got '" + output + "'");
}

// Chooses the route with the same adjoint_fused_fits call, last argument 0, as stft_adjoint_raw_t.
// The two must stay in step, or the memory counted would belong to the route not taken.
template <class T>
void stft_adjoint_add_need(RunNeed& need, int64_t B, int nf, int n_fft, int hop, bool center, const py::object& wobj,
                           int deterministic, int dev_id) {
  constexpr Dtype dt = dtype_of<T>();
  Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, deterministic != 0);
  if (adjoint_fused_fits(ensure_context(dev_id), n_fft, dt, 0)) {
    adjoint_add_fused_need<T>(need, s, B, nf, wobj);
    return;
  }
  s.pad = center ? n_fft / 2 : 0;
  ScratchPlan p("stft_adjoint");
  // The staged helpers fill a ScratchPlan, so the caller's totals are copied into its RunNeed base
  // first and copied back at the end. Needs already counted by the caller are therefore kept, and
  // only the RunNeed part of the plan survives.
  static_cast<RunNeed&>(p) = need;
  window_table_need<T>(p.device, wobj, n_fft, false);
  stft_adjoint_factor_add_need(p, B, nf, s, OutMode::Complex, dev_id);
  need = p;
}

template <class T>
void stft_adjoint_raw_t(uintptr_t gp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb, long long sk,
                        long long st, int n_fft, int hop, bool center, int64_t L, const py::object& wobj, bool half_io,
                        int deterministic, int dev_id, uintptr_t stream) {
  adjoint_refuse_half(half_io);
  adjoint_check_geometry("stft_adjoint", n_fft, hop, nb, nf, L, center);
  // An empty batch returns only after the geometry checks, so a bad shape is refused even when
  // there is nothing to compute.
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  constexpr Dtype dt = dtype_of<T>();
  // Each gradient element is a complex pair, hence 2 * sizeof(T): 8 bytes for float, 16 for
  // double.
  check_strided_ptr(gp, B, nb, nf, sb, sk, st, 2 * sizeof(T), dev_id, "stft_adjoint: g_ptr");
  check_device_ptr(gxp, static_cast<size_t>(adjoint_mul(adjoint_mul(B, L, "stft_adjoint"), sizeof(T), "stft_adjoint")),
                   sizeof(T), dev_id, "stft_adjoint: gx_ptr");
  Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, deterministic != 0);
  if (!adjoint_fused_fits(dev, n_fft, dt, 0)) {
    s.pad = center ? n_fft / 2 : 0;
    RunNeed need("stft_adjoint");
    stft_adjoint_add_need<T>(need, B, nf, n_fft, hop, center, wobj, deterministic, dev_id);
    need.check_current();
    const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
    // The STFT is linear, so its complex adjoint does not depend on the signal: the signal pointer
    // is 0 and eps is 0.0.
    stft_adjoint_factor_raw_t<T>(gp, 0, gxp, B, nf, sb, sk, st, s, center, L, OutMode::Complex, 0.0, dwin, dev_id,
                                 stream);
    return;
  }
  adjoint_check_batch(B, "stft_adjoint");
  RunNeed need("stft_adjoint");
  stft_adjoint_add_need<T>(need, B, nf, n_fft, hop, center, wobj, deterministic, dev_id);
  need.check_current();
  static const codegen::CudaBackend be;
  // Holds the settings the kernels are generated for. The frame count, strides and padding are
  // left out because they are passed at launch, so one compiled kernel must serve every value of
  // them.
  const std::string key = "adj_stft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                          std::to_string(dt_code<T>()) + "_" + std::to_string(s.win_kind) + "_" +
                          std::to_string(deterministic) + "_d" + std::to_string(dev_id);
  CUfunction fnF = cached_fn(key, dev, [&] { return codegen::emit_stft_adjoint(s, be); }, "stft_adjoint");
  CUfunction fnC = cached_fn(key, dev, [&] { return codegen::emit_stft_adjoint_crop(s, be); }, "stft_adjoint_crop");
  // Length of the overlap-added frames before cropping. With nf = 5, hop = 128 and n_fft = 512 it
  // is 4 * 128 + 512 = 1024; centred, pad is 256 and 1024 - 2 * 256 leaves 512 samples. The cast
  // comes before the product so that it is computed in 64 bits.
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  const int pad = center ? n_fft / 2 : 0;
  CUdeviceptr win = window_table_for<T>(wobj, n_fft, false);
  CUdeviceptr tw = adjoint_lut<T>(n_fft);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  DBuf graw = adjoint_alloc_graw<T>(s, B, nf, out_len, cs);
  const int64_t shared = codegen::adjoint_shared_bytes(n_fft, dt, 0);
  require_smem(static_cast<size_t>(shared), dev, "stft_adjoint: n_fft");
  CUdeviceptr g = static_cast<CUdeviceptr>(gp), gr = graw.p;
  int n = nf;
  long long ol = out_len, a = sb, b = sk, c = st;
  // The launch takes addresses, so the order and width of these locals must match the parameters
  // of the generated kernel.
  void* args[] = {&g, &gr, &win, &tw, &n, &ol, &a, &b, &c};
  launch(fnF, static_cast<unsigned>(nf), static_cast<unsigned>(B),
         static_cast<unsigned>(codegen::adjoint_tpf(n_fft)), static_cast<unsigned>(shared), args, "stft_adjoint", cs);
  adjoint_crop_launch(fnC, graw.p, gxp, L, pad, nf, out_len, B, cs);
}

void stft_adjoint_raw(uintptr_t gp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
                      int n_fft, int hop, bool center, int64_t L, const py::object& w, int prec, int deterministic,
                      int dev_id, uintptr_t stream) {
  // prec 2 selects double and every other value float; prec 0 also sets half_io, which goes to
  // adjoint_refuse_half before anything else is done.
  if (prec == 2)
    stft_adjoint_raw_t<double>(gp, gxp, B, nb, nf, sb, sk, st, n_fft, hop, center, L, w, false, deterministic, dev_id,
                               stream);
  else
    stft_adjoint_raw_t<float>(gp, gxp, B, nb, nf, sb, sk, st, n_fft, hop, center, L, w, prec == 0, deterministic,
                              dev_id, stream);
}

// The derivative of a magnitude, power or dB value depends on the spectrum itself, so xp is needed
// here to recompute each frame.
template <class T>
void stft_adjoint_mode_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb,
                             long long sk, long long st, int n_fft, int hop, bool center, int64_t L,
                             const std::string& output, double eps, const py::object& wobj, bool half_io,
                             int deterministic, int dev_id, uintptr_t stream) {
  adjoint_refuse_half(half_io);
  adjoint_check_geometry("stft_adjoint", n_fft, hop, nb, nf, L, center);
  // Parsed before the empty-batch return, so an unknown output text throws even when B is 0.
  const OutMode mode = adjoint_mode_from(output);
  const int pad = center ? n_fft / 2 : 0;
  // The recomputed frames read the signal: more frames than the signal has
  // would read past its row.
  const int frames = stft_frames_checked(L, n_fft, hop, pad, "stft_adjoint");
  if (nf > frames)
    throw std::invalid_argument("stft_adjoint: frames exceed the " + std::to_string(frames) +
                                " frames of the signal");
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  constexpr Dtype dt = dtype_of<T>();
  const size_t row_bytes = static_cast<size_t>(adjoint_mul(adjoint_mul(B, L, "stft_adjoint"), sizeof(T), "stft_adjoint"));
  // The gradient is real in these modes, one T per element, unlike the complex pairs of
  // stft_adjoint_raw_t.
  check_strided_ptr(gp, B, nb, nf, sb, sk, st, sizeof(T), dev_id, "stft_adjoint: g_ptr");
  check_device_ptr(xp, row_bytes, sizeof(T), dev_id, "stft_adjoint: x_ptr");
  check_device_ptr(gxp, row_bytes, sizeof(T), dev_id, "stft_adjoint: gx_ptr");
  Spec s = adjoint_spec(dt, n_fft, hop, nf, wobj, deterministic != 0);
  // Set before the route is chosen, since the kernel that recomputes frames from the signal is
  // generated with the padding.
  s.pad = pad;
  s.out_mode = mode;
  s.eps = eps;
  // One-sided bin count, 257 for n_fft = 512. The same value goes to the fit test and to the
  // shared memory size below, so that both describe the same kernel; the complex path passes 0 to
  // both.
  const int NB = n_fft / 2 + 1;
  if (!adjoint_fused_fits(dev, n_fft, dt, NB)) {
    ScratchPlan need("stft_adjoint");
    window_table_need<T>(need.device, wobj, n_fft, false);
    stft_adjoint_factor_add_need(need, B, nf, s, mode, dev_id);
    need.check_current();
    const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
    stft_adjoint_factor_raw_t<T>(gp, xp, gxp, B, nf, sb, sk, st, s, center, L, mode, eps, dwin, dev_id, stream);
    return;
  }
  adjoint_check_batch(B, "stft_adjoint_mode");
  RunNeed need("stft_adjoint");
  adjoint_add_fused_need<T>(need, s, B, nf, wobj);
  need.check_current();
  static const codegen::CudaBackend be;
  long long ebits = 0;
  // The key takes the exact bits of eps. std::to_string prints six decimals, so 1e-10 and 1e-12
  // would both read 0.000000 and share a kernel built for one of them.
  std::memcpy(&ebits, &eps, sizeof ebits);
  // Mode, padding and eps join the key because they are set in the spec the code is generated
  // from. Any further spec field that changes the generated code has to be added here too.
  const std::string key = "adj_stft_mode_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                          std::to_string(dt_code<T>()) + "_" + std::to_string(s.win_kind) + "_" +
                          std::to_string(static_cast<int>(mode)) + "_" + std::to_string(pad) + "_" +
                          std::to_string(ebits) + "_" + std::to_string(deterministic) + "_d" + std::to_string(dev_id);
  CUfunction fnM = cached_fn(key, dev, [&] { return codegen::emit_stft_adjoint_mode(s, be); }, "stft_adjoint_mode");
  CUfunction fnC = cached_fn(key, dev, [&] { return codegen::emit_stft_adjoint_crop(s, be); }, "stft_adjoint_crop");
  const int64_t out_len = (static_cast<int64_t>(nf) - 1) * hop + n_fft;
  CUdeviceptr win = window_table_for<T>(wobj, n_fft, false);
  CUdeviceptr tw = adjoint_lut<T>(n_fft);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  DBuf graw = adjoint_alloc_graw<T>(s, B, nf, out_len, cs);
  const int64_t shared = codegen::adjoint_shared_bytes(n_fft, dt, NB);
  require_smem(static_cast<size_t>(shared), dev, "stft_adjoint: n_fft");
  CUdeviceptr g = static_cast<CUdeviceptr>(gp), x = static_cast<CUdeviceptr>(xp), gr = graw.p;
  int n = nf, l = static_cast<int>(L);
  long long ol = out_len, a = sb, b = sk, c = st;
  void* args[] = {&g, &x, &gr, &win, &tw, &n, &l, &ol, &a, &b, &c};
  launch(fnM, static_cast<unsigned>(nf), static_cast<unsigned>(B),
         static_cast<unsigned>(codegen::adjoint_tpf(n_fft)), static_cast<unsigned>(shared), args, "stft_adjoint_mode",
         cs);
  adjoint_crop_launch(fnC, graw.p, gxp, L, pad, nf, out_len, B, cs);
}

void stft_adjoint_mode_raw(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb,
                           long long sk, long long st, int n_fft, int hop, bool center, int64_t L,
                           const std::string& output, double eps, const py::object& w, int prec, int deterministic,
                           int dev_id, uintptr_t stream) {
  if (prec == 2)
    stft_adjoint_mode_raw_t<double>(gp, xp, gxp, B, nb, nf, sb, sk, st, n_fft, hop, center, L, output, eps, w, false,
                                    deterministic, dev_id, stream);
  else
    stft_adjoint_mode_raw_t<float>(gp, xp, gxp, B, nb, nf, sb, sk, st, n_fft, hop, center, L, output, eps, w,
                                   prec == 0, deterministic, dev_id, stream);
}

// The template bodies live in this source file, so other sources can link only against
// instantiations emitted here.
template void stft_adjoint_add_need<float>(RunNeed&, int64_t, int, int, int, bool, const py::object&, int, int);
template void stft_adjoint_add_need<double>(RunNeed&, int64_t, int, int, int, bool, const py::object&, int, int);
template void stft_adjoint_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, int, long long, long long, long long, int,
                                        int, bool, int64_t, const py::object&, bool, int, int, uintptr_t);
template void stft_adjoint_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, int, long long, long long, long long, int,
                                         int, bool, int64_t, const py::object&, bool, int, int, uintptr_t);

}  // namespace orvane::cuda
