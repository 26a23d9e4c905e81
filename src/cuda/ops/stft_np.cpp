/*
 * Computes the STFT of a batch of signals with either a fused kernel or the staged route, as the
 * planned core decides. Memory is counted in two passes: host items before any table is built,
 * then the whole need once the route is known. Window, twiddles and signals are then uploaded, the
 * chosen route fills one device buffer, and that buffer is copied into a result with the same
 * frame-by-frame storage.
 */
#include "cuda/ops/stft_np.h"

#include <complex>
#include <stdexcept>
#include <vector>

#include "codegen/backend.h"
#include "codegen/spec.h"
#include "core/numpy_util.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/stft.h"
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

template <class T>
py::object stft_t(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                  const std::string& output, double eps) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  auto arr = array_arg<cpu::RealArrayT<T>>(y, "stft: y");
  if (arr.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  if (n_fft < 2) throw std::invalid_argument("stft: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int64_t B = arr.shape(0), L = arr.shape(1);
  const int pad = center ? n_fft / 2 : 0;
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "stft");
  const int len = codegen::checked_int(L, "stft: length");
  const int nb = n_fft / 2 + 1;
  const OutMode mode = codegen::outmode_from(output);
  const bool cplx = mode == OutMode::Complex;
  // The element type depends on the output mode, which is known only at run time, so the two array
  // types are hidden behind py::object. The empty return and the final download both use it.
  auto make_result = [&]() -> py::object {
    if (cplx) return cpu::pooled_array_fmajor<std::complex<T>>({B, nb, nf});
    return cpu::pooled_array_fmajor<T>({B, nb, nf});
  };
  // Returns before the device is touched, but after the hop, length and output name have been
  // checked.
  if (B == 0) return make_result();
  const size_t oel = stft_out_elem(mode, dt);
  RunNeed need("stft_run");
  need.result("result (batch, n_fft / 2 + 1, frames) =", {B, nb, nf}, oel).signals(B, L, sizeof(T));
  need.window(n_fft, sizeof(T)).twiddles(stft_twiddle_count(n_fft, sizeof(T) == 8), 2 * sizeof(T));
  need.host.check();
  // The shared-memory limit steers the route, so the context is needed here, ahead of the full
  // check.
  const int cap = device_smem_cap(ensure_context(0));
  // The fused kernel wherever it fits, whatever its frame transform.
  Spec s = stft_route_plan(dt, dt, n_fft, hop, pad, len, nf, mode, eps, cap, false);
  // The staged scratch can be added only now, because the plan has just settled the route.
  if (s.core == Core::FourStep)
    need.staged(stft_staged_scratch("stft_run", s.odd_frames, n_fft, B, nf, sizeof(T) == 8, 0), false);
  const CUdevice dev = need.check();
  s.win_kind = win_kind_of(window, dt);
  const std::vector<T>& ws = cached_window_samples<T>(window, n_fft);
  DBuf dwin = upload(ws.data(), ws.size());
  const std::vector<std::complex<T>> tw = stft_host_twiddles<T>(n_fft);
  DBuf dtw = upload(tw.data(), tw.size());
  DBuf dx = upload(arr.data(), static_cast<size_t>(B) * static_cast<size_t>(L));
  // For one signal, n_fft 1024, 100 frames and complex64 output this is 1 * 100 * 513 * 8 = 410400
  // bytes.
  const size_t out_bytes = static_cast<size_t>(B) * static_cast<size_t>(nf) * static_cast<size_t>(nb) * oel;
  DBuf dout(out_bytes);
  if (s.core == Core::FourStep) {
    // Even lengths take the half-length member, odd ones the real-FFT one.
    stft_staged_t<T>(dx.p, dout.p, B, L, nf, s, dwin.p, 0, 0, dt, dt);
  } else {
    // These fields pick the cached kernel, so a setting that alters the generated code must appear
    // here too.
    std::string key = "np_stft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                      std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(mode)) + "_" +
                      std::to_string(s.win_kind) + "_" + std::to_string(pad) + "_" + std::to_string(s.fpb);
    // Only decibel output depends on eps; leaving it out elsewhere avoids a separate kernel for
    // each value.
    if (mode == OutMode::DB) key += "_e" + eps_key(eps);
    require_smem(static_cast<size_t>(s.shared_bytes64()), dev, "stft: n_fft");
    stft_fused_launch(s, key, dev, dx.p, dout.p, dtw.p, dwin.p, nf, len, B, nullptr);
  }
  py::object out = make_result();
  // The buffer interface gives an untyped pointer for either result type, and asking for a
  // writable one raises if the array is read-only.
  py::buffer_info bi = py::cast<py::array>(out).request(true);
  ORVANE_CHECK(cuMemcpyDtoH(bi.ptr, dout.p, out_bytes));
  return out;
}

py::object stft_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                   const std::string& output, double eps) {
  if (cpu::wants_double(y)) return stft_t<double>(y, window, n_fft, hop, center, output, eps);
  return stft_t<float>(y, window, n_fft, hop, center, output, eps);
}

// Instantiated here for both precisions, as the header only declares the template.
template py::object stft_t<float>(const py::object&, const py::object&, int, int, bool, const std::string&, double);
template py::object stft_t<double>(const py::object&, const py::object&, int, int, bool, const std::string&, double);

}  // namespace orvane::cuda
