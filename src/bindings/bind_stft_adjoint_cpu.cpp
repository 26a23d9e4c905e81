// _cpu gradients of STFT-based outputs: the complex STFT, the magnitude, power
// and decibel STFT, and the mel spectrogram.  All of them run the shared
// framed adjoint with the emitter of their output; the spectra the chain rule
// needs are recomputed from the forward input.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/bind_adjoint_cpu.h"
#include "bindings/bind_common_cpu.h"
#include "bindings/framing_args.h"
#include "bindings/strided_arg.h"
#include "core/numpy_util.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/adjoint_emit.h"
#include "cpu/types.h"
#include "dsp/window.h"

namespace orvane::cpu {

namespace py = pybind11;

namespace {

// pybind11 turns std::invalid_argument into a Python ValueError, so the message reaches the caller
// as written.
[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// The gradient is read for every row of the signal, so it needs exactly as many.
void check_batch(const char* what, int64_t grad_batch, int64_t batch) {
  if (grad_batch != batch)
    refuse(std::string(what) + " has " + std::to_string(grad_batch) +
           " rows; expected the batch of x, " + std::to_string(batch));
}

// Frames and bins (or bands) of a 3-D gradient in either layout.
struct GradShape {
  // width is the length of the frequency axis: n_fft/2+1 for STFT gradients, the number of mel
  // bands for mel gradients.
  int64_t batch, frames, width;
};
template <typename Arr>
GradShape grad_shape(const Arr& g, bool band_major) {
  // Callers must have checked for three dimensions already. With band_major a (2, 513, 100)
  // gradient gives batch 2, 100 frames and width 513, the same as (2, 100, 513) without it.
  const int64_t a1 = g.shape(1), a2 = g.shape(2);
  return {g.shape(0), band_major ? a2 : a1, band_major ? a1 : a2};
}

// hop * (frames - 1) + n_fft, saturating.
int64_t padded_span(int64_t frames, int n_fft, int hop) {
  // n_fft gets here before check_window has seen it. Counting a negative value as 0 keeps
  // INT64_MAX - len from overflowing.
  const int64_t len = n_fft > 0 ? n_fft : 0;
  // Dividing instead of multiplying tests for overflow without causing it: hop = 2^30 with 2^33 +
  // 1 frames would need 2^63 samples and returns INT64_MAX. hop must be at least 1 and frames at
  // least 1; the caller runs check_hop first and skips the call for zero frames.
  if (frames - 1 > (INT64_MAX - len) / hop) return INT64_MAX;
  // For example, 5 frames with hop 256 and n_fft 1024 span 256 * 4 + 1024 = 2048 samples.
  return int64_t(hop) * (frames - 1) + len;
}

// Gradient of the complex STFT with respect to its signal. There is no signal argument, so the
// number of samples comes in as length and the batch is taken from the gradient.
template <typename T>
py::object stft_adjoint_run_t(py::object gXo, const WindowSpec& wspec, int n_fft, int hop,
                              bool center, int64_t length, PadMode pm, bool band_major) {
  const StridedArg<std::complex<T>> gX(gXo);
  if (gX.ndim() != 3) refuse("expected a 3-D (batch, frames, bins) array");
  const int half = n_fft / 2 + 1;
  const GradShape gs = grad_shape(gX, band_major);
  if (gs.width != half) refuse("gradient bins must be n_fft/2+1");
  check_hop(hop);
  // length comes straight from the caller and not from an array, so it may be negative and has to
  // be refused before it is used as a dimension.
  if (length < 0) refuse("array dimension must be non-negative");
  // The gradient keeps its own frame count (frames past the end fold back),
  // but a signal the forward transform refuses has no gradient.
  stft_frame_count(length, n_fft, hop, center);
  // Tested after the frame count, so a signal length that stft_frame_count refuses raises an error
  // for an empty batch as well.
  const bool empty = gs.batch == 0 || length == 0;
  MemoryNeed need("stft_adjoint_run");
  need.add("result", {gs.batch, length}, sizeof(T));
  // Frames are folded back over their whole padded span, whose length a
  // huge hop makes unbounded.
  if (!empty && gs.frames > 0)
    need.add("padded span", {gs.batch, padded_span(gs.frames, n_fft, hop)}, sizeof(T));
  // The sum covers the result, the padded span if there is one and the frame work, and is checked
  // once, ahead of the allocation below.
  add_frame_work<T>(need, n_fft, empty).check();
  check_window(wspec, n_fft, n_fft);
  py::array_t<T> gx = pooled_array<T>({gs.batch, length});
  if (empty) return std::move(gx);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  T* gxp = gx.mutable_data();
  {
    py::gil_scoped_release nogil;
    // The complex STFT is linear, so its gradient does not depend on the signal: the signal
    // pointer is null and the flag before gxp is false, where the two functions below pass x and
    // true.
    stft_adjoint_frames<T>(nullptr, gs.batch, gs.frames, win, n_fft, hop, center, pm, length,
                           false, gxp,
                           complex_grad_emitter<T>(gX.frames(band_major), gs.frames, half));
  }
  return std::move(gx);
}

// Gradient of a real-valued STFT output. These outputs are not linear in the signal, so the chain
// rule needs the spectrum at x, and x is passed along with the gradient gS.
template <typename T>
py::object stft_adjoint_mode_run_t(py::object gSo, py::object xo, const WindowSpec& wspec,
                                   int n_fft, int hop, bool center, Output mode, double eps,
                                   PadMode pm, bool band_major) {
  const StridedArg<T> gS(gSo);
  RealArrayT<T> x(xo);
  // The dimension counts are tested before the shapes are read, because the lines below index axes
  // 0 to 2 of gS and 0 to 1 of x.
  if (gS.ndim() != 3 || x.ndim() != 2)
    refuse("expected gS (batch, frames, bins) and x (batch, samples)");
  // Batch and sample count come from x, and the result has the shape of x. The gradient has to
  // agree with them.
  const int64_t batch = x.shape(0), n = x.shape(1);
  const int half = n_fft / 2 + 1;
  const GradShape gs = grad_shape(gS, band_major);
  if (gs.width != half) refuse("gradient bins must be n_fft/2+1");
  check_batch("gS", gs.batch, batch);
  check_hop(hop);
  // Unlike in stft_adjoint_run_t, the frame count is held against the length and framing of x,
  // because each gradient frame is combined with a spectrum recomputed from x. The hop check has
  // to come first.
  check_grad_frames("gS", gs.frames, n, n_fft, hop, center);
  MemoryNeed need("stft_adjoint_mode_run");
  const bool empty = batch == 0 || n == 0;
  add_frame_work<T>(need.add("result", {batch, n}, sizeof(T)), n_fft, empty).check();
  check_window(wspec, n_fft, n_fft);
  py::array_t<T> gx = pooled_array<T>({batch, n});
  if (empty) return std::move(gx);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  T* gxp = gx.mutable_data();
  // In the float version eps is narrowed: 1e-10 stays positive, but a value such as 1e-50 becomes
  // zero.
  const T epsT = T(eps);
  {
    py::gil_scoped_release nogil;
    // The emitter gets the gradient as a view that already accounts for band_major, so the shared
    // adjoint works the same for both layouts.
    stft_adjoint_frames<T>(x.data(), batch, gs.frames, win, n_fft, hop, center, pm, n, true, gxp,
                           mode_grad_emitter<T>(gS.frames(band_major), gs.frames, half, mode,
                                                epsT));
  }
  return std::move(gx);
}

// Same path as stft_adjoint_mode_run_t, with one more step in the emitter: the band gradient goes
// back through the filterbank to the n_fft/2+1 bins. fb must be 2-D, which mel_adjoint_run checks.
template <typename T>
py::object mel_adjoint_run_t(py::object gMo, py::object xo, const WindowSpec& wspec,
                             const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                             Output mode, double power, double eps, PadMode pm, bool band_major) {
  const StridedArg<T> gM(gMo);
  RealArrayT<T> x(xo);
  if (gM.ndim() != 3 || x.ndim() != 2)
    refuse("expected gM (batch, frames, mels) and x (batch, samples)");
  const int64_t batch = x.shape(0), n = x.shape(1);
  const GradShape gs = grad_shape(gM, band_major);
  const int half = n_fft / 2 + 1;
  // The band count is taken from the gradient, so the filterbank must have as many rows. A
  // gradient passed with the wrong band_major is normally caught here, as its frame count is then
  // read as the band count.
  if (fb.shape(0) != gs.width || fb.shape(1) != half)
    refuse("filterbank shape must be (n_mels, n_fft/2+1)");
  check_batch("gM", gs.batch, batch);
  check_hop(hop);
  check_grad_frames("gM", gs.frames, n, n_fft, hop, center);
  MemoryNeed need("mel_adjoint_run");
  // Zero mel bands do not count as empty here, unlike in mel_run_t: the result has the shape of x
  // and its samples still have to be written.
  const bool empty = batch == 0 || n == 0;
  add_frame_work<T>(need.add("result", {batch, n}, sizeof(T)), n_fft, empty).check();
  check_window(wspec, n_fft, n_fft);
  py::array_t<T> gx = pooled_array<T>({batch, n});
  if (empty) return std::move(gx);
  const std::vector<T> win = make_window<T>(wspec, n_fft, n_fft);
  // bands is a local that outlives the kernel call below, which the emitter built from it needs.
  const auto bands = compress_bands<T>(fb, int(gs.width), half);
  const bool mag = power == 1.0;
  // mel_adjoint_run lets through Power and DB only, so false means the power output.
  const bool db = mode == Output::DB;
  const T epsT = T(eps);
  T* gxp = gx.mutable_data();
  {
    py::gil_scoped_release nogil;
    stft_adjoint_frames<T>(
        x.data(), batch, gs.frames, win, n_fft, hop, center, pm, n, true, gxp,
        mel_grad_emitter<T>(gM.frames(band_major), gs.frames, half, bands, mag, db, epsT));
  }
  return std::move(gx);
}

// With no signal to look at, the precision follows the gradient gX.
py::object stft_adjoint_run(py::object gX, py::object window, int n_fft, int hop, bool center,
                            int64_t length, const std::string& pad_mode, bool band_major) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  if (wants_double(gX))
    return stft_adjoint_run_t<double>(gX, wspec, n_fft, hop, center, length, pm, band_major);
  return stft_adjoint_run_t<float>(gX, wspec, n_fft, hop, center, length, pm, band_major);
}

py::object stft_adjoint_mode_run(py::object gS, py::object x, py::object window, int n_fft,
                                 int hop, bool center, const std::string& output, double eps,
                                 const std::string& pad_mode, bool band_major) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  // Complex output needs a complex gradient, while the function below reads gS as real, so that
  // case has its own entry point.
  if (mode == Output::Complex) refuse("use stft_adjoint_run for complex gradients");
  // The precision follows x and not gS, so the returned gradient has the precision of the signal
  // it belongs to.
  if (wants_double(x))
    return stft_adjoint_mode_run_t<double>(gS, x, wspec, n_fft, hop, center, mode, eps, pm,
                                           band_major);
  return stft_adjoint_mode_run_t<float>(gS, x, wspec, n_fft, hop, center, mode, eps, pm,
                                        band_major);
}

py::object mel_adjoint_run(py::object gM, py::object x, py::object window, py::object fb_o,
                           int n_fft, int hop, bool center, double power,
                           const std::string& output, double eps, const std::string& pad_mode,
                           bool band_major) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  // The same two modes as mel_run accepts, so every output it can produce has a gradient here.
  if (mode != Output::Power && mode != Output::DB) refuse("mel output must be 'power' or 'db'");
  RealArrayT<double> fb(fb_o);
  // mel_adjoint_run_t compares both axes of the filterbank, so the dimension count is settled
  // first.
  if (fb.ndim() != 2) refuse("filterbank must be 2-D (n_mels, bins)");
  if (wants_double(x))
    return mel_adjoint_run_t<double>(gM, x, wspec, fb, n_fft, hop, center, mode, power, eps, pm,
                                     band_major);
  return mel_adjoint_run_t<float>(gM, x, wspec, fb, n_fft, hop, center, mode, power, eps, pm,
                                  band_major);
}

}  // namespace

// The defaults for pad_mode and eps match those of the forward functions. A caller who overrides
// one there must pass the same value here, or the gradient belongs to a different transform.
void bind_stft_adjoint(py::module_& m) {
  m.def("stft_adjoint_run", &stft_adjoint_run, py::arg("gX"), py::arg("window"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"),
        py::arg("pad_mode") = "reflect", py::arg("band_major") = false);
  m.def("stft_adjoint_mode_run", &stft_adjoint_mode_run, py::arg("gS"), py::arg("x"),
        py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
        py::arg("band_major") = false);
}

// Kept apart from bind_stft_adjoint so that it can be registered on its own, after the mel group.
void bind_mel_adjoint(py::module_& m) {
  m.def("mel_adjoint_run", &mel_adjoint_run, py::arg("gM"), py::arg("x"), py::arg("window"),
        py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"),
        py::arg("output"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect",
        py::arg("band_major") = false);
}

}  // namespace orvane::cpu
