/*
 * Runs a batched STFT on device pointers. The entry stft_raw checks sizes and pointers, then picks
 * the float or double driver; the driver resolves a plan, counts the memory it will need and only
 * then creates tables. The plan's core decides the rest: FourStep goes to the staged route,
 * anything else to one fused kernel cached under a key built from the plan.
 */
#include "cuda/raw/stft.h"

#include <stdexcept>

#include "codegen/backend.h"
#include "codegen/ops/stft.h"
#include "codegen/radix.h"
#include "cuda/context.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/stft_staged.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Nested calls build a byte count one factor at a time, so each product is checked for overflow.
size_t mul_bytes(int64_t a, int64_t b, const char* what) { return checked_size(a, b, what, "buffer size"); }

}  // namespace

// Binary16 gives 2 bytes for a real mode and 4 for Complex; double gives 8 and 16.
size_t stft_out_elem(OutMode m, Dtype out) {
  const size_t e = out == Dtype::F16 ? 2 : out == Dtype::F32 ? 4 : 8;
  return m == OutMode::Complex ? 2 * e : e;
}

// The emitter runs on s, but the cache is asked by key and device, so the key must name everything
// in s that changes the kernel source.
void stft_fused_launch(const Spec& s, const std::string& key, CUdevice dev, uintptr_t xp, uintptr_t outp,
                       CUdeviceptr tw, CUdeviceptr win, int nf, int L, int64_t B, CUstream stream) {
  CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_stft(s); }, "orvane_stft");
  const unsigned gx = static_cast<unsigned>(s.grid_x());
  // A plain cast would wrap a huge batch, turning 4294967297 into 1 and computing a single row.
  // Clamping keeps the value too large, so the launch still refuses it.
  const unsigned gy = B > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(B);
  CUdeviceptr x = static_cast<CUdeviceptr>(xp), o = static_cast<CUdeviceptr>(outp);
  void* args[] = {&x, &o, &tw, &win, &nf, &L};
  launch(fn, gx, gy, static_cast<unsigned>(s.block()), static_cast<unsigned>(s.shared_bytes()), args, "orvane_stft",
         stream);
}

// Mirrors the tables stft_raw_t creates on each route. The window in T is counted on both; the
// binary16 window and the twiddles belong to the fused route alone.
template <class T>
void stft_raw_add_need(RunNeed& need, const Spec& s, const py::object& wobj, int64_t B, int nf, int dev_id) {
  window_table_need<T>(need.device, wobj, s.n_fft, false);
  if (s.core == Core::FourStep) {
    need.staged(stft_staged_scratch("stft", s.odd_frames, s.n_fft, B, nf, sizeof(T) == 8, dev_id), false);
  } else {
    if (s.dtype == Dtype::F16) window_table_need<T>(need.device, wobj, s.n_fft, true);
    stft_lut_need(need.device, s.n_fft, sizeof(T) == 8);
  }
}

template <class T>
void stft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_fft, int hop, bool center,
                const std::string& output, double eps, const py::object& wobj, bool half_io, int dev_id,
                uintptr_t stream) {
  constexpr Dtype own = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const Dtype io = half_io ? Dtype::F16 : own;
  // Half I/O computes in binary16 only where f16_mixed_compute says no for this n_fft; otherwise
  // the kernel reads and writes binary16 but computes in T.
  const Dtype cd = half_io && !codegen::f16_mixed_compute(n_fft, false) ? Dtype::F16 : own;
  if (n_fft < 2) throw std::invalid_argument("stft: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int pad = center ? n_fft / 2 : 0;
  // The frame and length checks come before the empty-batch return, so bad arguments throw even
  // when B is 0.
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "stft");
  const int len = codegen::checked_int(L, "stft: length");
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const OutMode mode = codegen::outmode_from(output);
  const int cap = device_smem_cap(dev);
  Spec s = stft_route_plan(cd, io, n_fft, hop, pad, len, nf, mode, eps, cap, true);
  // Set before the key is built, since the window kind is part of it.
  s.win_kind = win_kind_of(wobj, own);
  // The tables and, on the staged route, the scratch: counted before any is
  // allocated.
  RunNeed need("stft");
  stft_raw_add_need<T>(need, s, wobj, B, nf, dev_id);
  need.check_current();
  const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
  CUstream st = reinterpret_cast<CUstream>(stream);
  // The staged route takes the full-precision window and leaves before the fused key and the
  // shared-memory check.
  if (s.core == Core::FourStep) {
    stft_staged_t<T>(xp, outp, B, L, nf, s, dwin, dev_id, stream, io, io);
    return;
  }
  const CUdeviceptr win = cd == Dtype::F16 ? window_table_for<T>(wobj, n_fft, true) : dwin;
  const CUdeviceptr lut = stft_lut<T>(n_fft);
  // Length, frame count and batch are left out: the first two reach the kernel as arguments and
  // the batch as the grid's height, so one kernel can serve many inputs.
  std::string key = "raw_stft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                    std::to_string(static_cast<int>(cd)) + "_" + std::to_string(static_cast<int>(io)) + "_" +
                    std::to_string(static_cast<int>(mode)) + "_" + std::to_string(s.win_kind) + "_" +
                    std::to_string(pad) + "_" + std::to_string(s.fpb) + "_" + std::to_string(s.ept) + "_" +
                    std::to_string(s.tpf) + "_" + std::to_string(static_cast<int>(s.core)) + "_d" +
                    std::to_string(dev_id);
  // eps matters to the kernel in DB mode; leaving it out elsewhere lets calls that differ only in
  // eps share a kernel.
  if (mode == OutMode::DB) key += "_e" + eps_key(eps);
  // Checks the 64-bit size before the launch narrows it to unsigned.
  require_smem(static_cast<size_t>(s.shared_bytes64()), dev, "stft: n_fft");
  stft_fused_launch(s, key, dev, xp, outp, lut, win, nf, len, B, st);
}

void stft_raw(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_fft, int hop, bool center,
              const std::string& output, double eps, const py::object& w, int prec, int dev_id, uintptr_t stream) {
  if (n_fft < 2) throw std::invalid_argument("stft: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int pad = center ? n_fft / 2 : 0;
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "stft");
  codegen::checked_int(L, "stft: length");
  // An empty batch returns before the pointers are looked at, so they may be null here.
  if (B <= 0) return;
  const bool f64 = prec == 2, half = prec == 0;
  const Dtype io = f64 ? Dtype::F64 : half ? Dtype::F16 : Dtype::F32;
  const size_t in_el = io == Dtype::F16 ? 2 : io == Dtype::F32 ? 4 : 8;
  const OutMode mode = codegen::outmode_from(output);
  ensure_context(dev_id);
  check_device_ptr(xp, mul_bytes(mul_bytes(B, L, "stft"), static_cast<int64_t>(in_el), "stft"), in_el,
                   dev_id, "stft: x_ptr");
  // Frames times bins times element size: B = 2, nf = 100, n_fft = 512 in complex float is 2 * 100
  // * 257 * 8 = 411200 bytes.
  const size_t out_bytes = mul_bytes(mul_bytes(mul_bytes(B, nf, "stft"), n_fft / 2 + 1, "stft"),
                                     static_cast<int64_t>(stft_out_elem(mode, io)), "stft");
  check_device_ptr(outp, out_bytes, stft_out_elem(mode, io), dev_id, "stft: out_ptr");
  // Half I/O exists only in the float instance, so the double call passes false.
  if (f64)
    stft_raw_t<double>(xp, outp, B, L, n_fft, hop, center, output, eps, w, false, dev_id, stream);
  else
    stft_raw_t<float>(xp, outp, B, L, n_fft, hop, center, output, eps, w, half, dev_id, stream);
}

// The template bodies live in this source file, so other files can link only to the instances
// named here.
template void stft_raw_add_need<float>(RunNeed&, const Spec&, const py::object&, int64_t, int, int);
template void stft_raw_add_need<double>(RunNeed&, const Spec&, const py::object&, int64_t, int, int);
template void stft_raw_t<float>(uintptr_t, uintptr_t, int64_t, int64_t, int, int, bool, const std::string&, double,
                                const py::object&, bool, int, uintptr_t);
template void stft_raw_t<double>(uintptr_t, uintptr_t, int64_t, int64_t, int, int, bool, const std::string&, double,
                                 const py::object&, bool, int, uintptr_t);

}  // namespace orvane::cuda
