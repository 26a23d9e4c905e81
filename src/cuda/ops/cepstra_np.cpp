/*
 * Chains two device drivers for one numpy batch: a dB mel spectrogram into a scratch buffer, then
 * the cepstral step from that buffer into the output. Arguments are checked first, then the memory
 * needs of both drivers are gathered and checked, and only then are buffers allocated, the signal
 * uploaded and the drivers run. The signal's precision sets the element type of both steps, while
 * the filter bank stays double.
 */
#include "cuda/ops/cepstra_np.h"

#include <climits>
#include <stdexcept>

#include "core/numpy_util.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/cepstra.h"
#include "cuda/raw/mel.h"
#include "cuda/tables.h"
#include "dsp/frames.h"

namespace orvane::cuda {

namespace {

template <class T>
py::object cepstra_np_t(const py::object& yo, const py::object& wobj, const cpu::RealArrayT<double>& fb, int n_fft,
                        int hop, bool center, int n_out, double lifter, double top_db, double eps) {
  auto y = array_arg<cpu::RealArrayT<T>>(yo, "cepstra: y");
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t B = y.shape(0), L = y.shape(1);
  const int64_t n_in = fb.shape(0);
  // Centred frames reach half a window past both ends: n_fft 2048 gives a pad of 1024.
  const int pad = center ? n_fft / 2 : 0;
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "mel");
  if (n_out < 0) throw std::invalid_argument("cepstra: n_out must be >= 0, got " + std::to_string(n_out));
  if (n_in > INT32_MAX) throw std::invalid_argument("cepstra: too many filter-bank bands");
  // An empty result returns before the device is touched.
  if (B == 0 || n_out == 0 || nf == 0) return cpu::pooled_array_fmajor<T>({B, n_out, nf});
  RunNeed need("cepstra_run");
  need.result("result (batch, n_out, frames) =", {B, n_out, nf}, sizeof(T)).signals(B, L, sizeof(T));
  need.device.add("log-mel scratch (batch, frames, bands) =", {B, nf, n_in}, sizeof(T));
  ensure_context(0);
  cepstra_raw_add_need<T>(need, B, static_cast<int>(n_in), n_out, lifter, top_db);
  // The log-mel run's own route, tables and scratch.
  constexpr codegen::Dtype dt = sizeof(T) == 8 ? codegen::Dtype::F64 : codegen::Dtype::F32;
  if (n_in > 0) {
    // The route must be built from the same settings as the mel_raw_t call below (power 2.0, dB,
    // eps, pad), or the need would describe a different run.
    const MelRoute route = mel_raw_route(dt, false, n_fft, hop, pad, codegen::checked_int(L, "mel: length"), nf,
                                         codegen::OutMode::DB, eps, static_cast<int>(n_in), 2.0,
                                         device_smem_cap(ensure_context(0)));
    mel_raw_add_need<T>(need, route, fb, wobj, false, B, nf, 0);
  }
  need.check();
  py::array_t<T> out = cpu::pooled_array_fmajor<T>({B, n_out, nf});
  DBuf dy = upload(y.data(), static_cast<size_t>(B) * static_cast<size_t>(L));
  // Two signals, 100 frames and 80 bands in float take 2 * 100 * 80 * 4 = 64000 bytes.
  DBuf dmel(static_cast<size_t>(B) * static_cast<size_t>(nf) * static_cast<size_t>(n_in) * sizeof(T));
  mel_raw_t<T>(dy.p, dmel.p, B, L, fb, n_fft, hop, center, 2.0, "db", eps, wobj, false, 0, 0);
  const size_t out_bytes = static_cast<size_t>(B) * static_cast<size_t>(nf) * static_cast<size_t>(n_out) * sizeof(T);
  DBuf dout(out_bytes);
  cepstra_raw_t<T>(dmel.p, dout.p, B, nf, static_cast<int>(n_in), n_out, lifter, top_db, false, 0, 0);
  // One flat copy is enough because the array is stored frame by frame: with n_out 13, coefficient
  // c of frame f lies at f * 13 + c within its signal.
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dout.p, out_bytes));
  return std::move(out);
}

}  // namespace

py::object cepstra_np(const py::object& y, const py::object& w, const py::object& fb, int n_fft, int hop, bool center,
                      int n_out, double lifter, double top_db, double eps) {
  auto bank = array_arg<cpu::RealArrayT<double>>(fb, "cepstra: fb");
  // Only y decides the precision; the window and the bank have no say.
  if (cpu::wants_double(y)) return cepstra_np_t<double>(y, w, bank, n_fft, hop, center, n_out, lifter, top_db, eps);
  return cepstra_np_t<float>(y, w, bank, n_fft, hop, center, n_out, lifter, top_db, eps);
}

}  // namespace orvane::cuda
