/*
 * Checks a mel spectrogram call on device pointers, picks its compute type and route, and launches
 * either one fused kernel or the staged passes. The route is settled before the memory tally,
 * because the tables and scratch to be counted depend on it. The tally is checked before the first
 * device table is requested. The plan inside the route then drives the rest: its fields form the
 * cache key, the block size and the grid.
 */
#include "cuda/raw/mel.h"

#include <stdexcept>

#include "codegen/backend.h"
#include "codegen/ops/mel.h"
#include "codegen/radix.h"
#include "cuda/array_arg.h"
#include "cuda/context.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/mel_staged.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/tables.h"
#include "cuda/tables_mel.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

using codegen::is_pow2;

size_t mul_bytes(int64_t a, int64_t b) { return checked_size(a, b, "mel", "buffer size"); }

}  // namespace

// Output names that outmode_from accepts for other operations are still refused here unless they
// mean power or dB.
OutMode mel_output_mode(const std::string& output) {
  const OutMode m = codegen::outmode_from(output);
  if (m != OutMode::Power && m != OutMode::DB) throw std::invalid_argument("mel: output must be 'power' or 'db'");
  return m;
}

// Any power other than exactly 1.0 selects 2 in the plan. The staged route is also handed the
// original power.
int mel_bin_power(double power) { return power == 1.0 ? 1 : 2; }

MelRoute mel_raw_route(Dtype own, bool half_io, int n_fft, int hop, int pad, int len, int nf, OutMode mode,
                       double eps, int n_mels, double power, int cap) {
  const Dtype io = half_io ? Dtype::F16 : own;
  // Computation stays in binary16 only when n_fft is a power of two, the arrays are binary16 and
  // f16_mixed_compute does not ask for the wider type. Otherwise the kernel computes in T and uses
  // binary16 just to read and write.
  const Dtype cd = is_pow2(n_fft) && half_io && !codegen::f16_mixed_compute(n_fft, false) ? Dtype::F16 : own;
  return mel_route(cd, io, n_fft, hop, pad, len, nf, mode, eps, n_mels, mel_bin_power(power), cap, true);
}

// Counts the tables and scratch that mel_raw_t goes on to use, so the conditions here must change
// together with the requests there. A table requested there but not counted here would escape the
// memory check.
template <class T>
void mel_raw_add_need(RunNeed& need, const MelRoute& route, const cpu::RealArrayT<double>& fb,
                      const py::object& wobj, bool half_io, int64_t B, int nf, int dev_id) {
  const int n_fft = route.s.n_fft;
  window_table_need<T>(need.device, wobj, n_fft, false);
  // The staged route computes in T, so it takes the filterbank tables in T even for binary16
  // arrays; the fused route takes the half variant for those.
  mel_tables_need<T>(need.device, fb, n_fft, half_io && !route.staged);
  if (route.staged) {
    need.staged(mel_staged_scratch("mel", n_fft, B, nf, sizeof(T) == 8, dev_id), true);
  } else {
    // This is counted on top of the window in T, which mel_raw_t requests on both routes.
    if (route.compute == Dtype::F16) window_table_need<T>(need.device, wobj, n_fft, true);
    stft_lut_need(need.device, n_fft, sizeof(T) == 8);
  }
}

template <class T>
void mel_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, const cpu::RealArrayT<double>& fb, int n_fft,
               int hop, bool center, double power, const std::string& output, double eps, const py::object& wobj,
               bool half_io, int dev_id, uintptr_t stream) {
  constexpr Dtype own = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const Dtype io = half_io ? Dtype::F16 : own;
  const int n_mels = codegen::checked_int(fb.shape(0), "mel: n_mels");
  // The bank must have one column per bin of a real transform: n_fft 1024 needs 513.
  if (fb.shape(1) != n_fft / 2 + 1) throw std::invalid_argument("mel: filterbank bins != n_fft/2+1");
  const OutMode mode = mel_output_mode(output);
  if (n_fft < 2) throw std::invalid_argument("mel: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int pad = center ? n_fft / 2 : 0;
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "mel");
  const int len = codegen::checked_int(L, "mel: length");
  // An empty batch returns after the shape checks but before the context is set up, so wrong
  // shapes are still reported.
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const size_t el = io == Dtype::F16 ? 2 : sizeof(T);
  check_device_ptr(xp, mul_bytes(mul_bytes(B, L), static_cast<int64_t>(el)), el, dev_id, "mel: x_ptr");
  check_device_ptr(mp, mul_bytes(mul_bytes(mul_bytes(B, nf), n_mels), static_cast<int64_t>(el)), el, dev_id,
                   "mel: mel_ptr");
  // With no mel bands there is no output element. Returning here keeps a zero band count out of
  // the plan and the generated kernel.
  if (n_mels == 0) return;
  MelRoute route = mel_raw_route(own, half_io, n_fft, hop, pad, len, nf, mode, eps, n_mels, power,
                                 device_smem_cap(dev));
  const Dtype cd = route.compute;
  // This is a reference into route, so the window kind set below is also seen by the memory count
  // and the staged call.
  Spec& s = route.s;
  const int64_t shared = route.shared;
  s.win_kind = win_kind_of(wobj, own);
  RunNeed need("mel");
  mel_raw_add_need<T>(need, route, fb, wobj, half_io, B, nf, dev_id);
  need.check_current();
  const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  if (route.staged) {
    const MelTables& mt = mel_tables_for<T>(fb, n_fft, false);
    mel_staged_raw_t<T>(xp, mp, B, L, nf, s, power, n_mels, dwin, mt.lo, mt.off, mt.w, dev_id, stream, io);
    return;
  }
  const MelTables& mt = mel_tables_for<T>(fb, n_fft, half_io);
  // The window follows the compute type, not the array type: binary16 arrays computed in float
  // still use the float window.
  const CUdeviceptr win = cd == Dtype::F16 ? window_table_for<T>(wobj, n_fft, true) : dwin;
  CUdeviceptr lut = stft_lut<T>(n_fft);
  // The plan fields fpb, ept, tpf and core are in the key because the shared-memory limit can
  // lower fpb, and the same sizes can then lead to a different kernel.
  std::string key = "raw_mel_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                    std::to_string(static_cast<int>(cd)) + "_" + std::to_string(static_cast<int>(io)) + "_" +
                    std::to_string(static_cast<int>(mode)) + "_" + std::to_string(n_mels) + "_" +
                    std::to_string(s.mel_pow) + "_" + std::to_string(s.win_kind) + "_" + std::to_string(pad) + "_" +
                    std::to_string(s.fpb) + "_" + std::to_string(s.ept) + "_" + std::to_string(s.tpf) + "_" +
                    std::to_string(static_cast<int>(s.core)) + "_d" + std::to_string(dev_id);
  // eps enters the key for dB output alone, so power calls that differ only in eps share one
  // cached kernel.
  if (mode == OutMode::DB) key += "_e" + eps_key(eps);
  require_smem(static_cast<size_t>(shared), dev, "mel: n_fft");
  static const codegen::CudaBackend be;
  CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_mel_any(s, be); }, "orvane_mel");
  // Each block takes fpb frames, rounded up: 10 frames at 4 per block give (10 + 3) / 4 = 3
  // blocks, the last one partly filled. The kernel receives n to know where the frames end.
  const int64_t gx = (static_cast<int64_t>(nf) + s.fpb - 1) / s.fpb;
  const unsigned gy = B > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(B);
  CUdeviceptr x = static_cast<CUdeviceptr>(xp), m = static_cast<CUdeviceptr>(mp), w = win, lo = mt.lo, off = mt.off,
              fw = mt.w;
  int n = nf, l = len;
  void* args[] = {&x, &m, &lut, &w, &lo, &off, &fw, &n, &l};
  launch(fn, static_cast<unsigned>(gx), gy, static_cast<unsigned>(s.block()), static_cast<unsigned>(shared), args,
         "orvane_mel", cs);
}

void mel_raw(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, const py::object& fb, int n_fft, int hop, bool center,
             double power, const std::string& output, double eps, const py::object& w, int prec, int dev_id,
             uintptr_t stream) {
  // The filterbank is read in double for every precision; the device tables are then built for T.
  auto bank = array_arg<cpu::RealArrayT<double>>(fb, "mel: fb");
  if (prec == 2)
    mel_raw_t<double>(xp, mp, B, L, bank, n_fft, hop, center, power, output, eps, w, false, dev_id, stream);
  else
    mel_raw_t<float>(xp, mp, B, L, bank, n_fft, hop, center, power, output, eps, w, prec == 0, dev_id, stream);
}

template void mel_raw_add_need<float>(RunNeed&, const MelRoute&, const cpu::RealArrayT<double>&, const py::object&,
                                      bool, int64_t, int, int);
template void mel_raw_add_need<double>(RunNeed&, const MelRoute&, const cpu::RealArrayT<double>&,
                                       const py::object&, bool, int64_t, int, int);
template void mel_raw_t<float>(uintptr_t, uintptr_t, int64_t, int64_t, const cpu::RealArrayT<double>&, int, int, bool,
                               double, const std::string&, double, const py::object&, bool, int, uintptr_t);
template void mel_raw_t<double>(uintptr_t, uintptr_t, int64_t, int64_t, const cpu::RealArrayT<double>&, int, int,
                                bool, double, const std::string&, double, const py::object&, bool, int, uintptr_t);

}  // namespace orvane::cuda
