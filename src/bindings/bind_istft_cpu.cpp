// iSTFT group of _cpu: istft_run and istft_adjoint_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.h"
#include "bindings/bind_groups_cpu.h"
#include "bindings/framing_args.h"
#include "bindings/strided_arg.h"
#include "core/numpy_util.h"
#include "cpu/ops/istft.h"
#include "dsp/window.h"

namespace orvane::cpu {
namespace {

// Checks shapes, then memory, then allocates, and runs istft_forward last. T is the real sample
// type; the spectrum is read as std::complex<T>.
template <typename T>
py::object istft_run_t(py::handle zo, const WindowSpec& wspec, int n_fft, int hop, bool center,
                       int64_t length, bool band_major) {
  const StridedArg<std::complex<T>> Z(zo);
  if (Z.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  const int64_t batch = Z.shape(0);
  // The two layouts differ in which of the last axes holds the bins: (2, 100, 513) by default and
  // (2, 513, 100) with band_major both mean 100 frames of 513 bins.
  const int64_t frames = band_major ? Z.shape(2) : Z.shape(1);
  const int64_t bins = band_major ? Z.shape(1) : Z.shape(2);
  const int half = n_fft / 2 + 1;
  if (bins != half)
    throw std::invalid_argument("spectrum has " + std::to_string(bins) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  check_window(wspec, n_fft, n_fft);
  check_inversion_hop(n_fft, hop);
  // A negative length asks for the full span of the frames, less n_fft/2 at each end when
  // centered. With hop = 256, 5 frames and n_fft = 1024 that is 256 * 4 + 1024 = 2048 samples, or
  // 1024 centered. The cast makes the product 64-bit before it can overflow an int.
  if (length < 0)
    length = static_cast<int64_t>(hop) * (frames - 1) + n_fft - 2 * (center ? n_fft / 2 : 0);
  const bool empty = batch == 0 || length == 0;
  MemoryNeed need("istft_run");
  // The memory check must stay ahead of pooled_array, so that an oversized request is refused
  // before anything is allocated.
  add_frame_work<T>(need.add("result", {batch, length}, sizeof(T)), n_fft, empty).check();
  auto y = pooled_array<T>({batch, length});
  // An empty result leaves before the window is built, so nola_check is not run for it.
  if (empty) return std::move(y);
  const auto win = make_window<T>(wspec, n_fft, n_fft);
  nola_check(win, n_fft, hop);
  T* out = y.mutable_data();
  const FrameView<std::complex<T>> zv = Z.frames(band_major);
  {
    // The kernel works on the view and raw pointer taken above, so other Python threads may run
    // meanwhile. No Python object may be touched in this block; its end takes the GIL back before
    // the return.
    py::gil_scoped_release nogil;
    istft_forward<T>(zv, batch, frames, win, n_fft, hop, center, out, length);
  }
  return std::move(y);
}

py::object istft_run(py::handle Z, py::handle window, int n_fft, int hop, bool center,
                     int64_t length, bool band_major) {
  const WindowSpec wspec = window_arg(window);
  // The spectrum alone decides the precision; the window has no say in it.
  if (wants_double(Z)) return istft_run_t<double>(Z, wspec, n_fft, hop, center, length, band_major);
  return istft_run_t<float>(Z, wspec, n_fft, hop, center, length, band_major);
}

// Takes a gradient over the output samples and returns one over the spectrum, shaped (batch, bins,
// frames), which is the axis order istft_run reads with band_major set.
template <typename T>
py::object istft_adjoint_run_t(py::handle go, const WindowSpec& wspec, int n_fft, int hop,
                               bool center, int64_t n_frames) {
  // The caller passes n_frames because it cannot be recovered from the sample count: istft_run
  // accepts an explicit length that need not match the span of its frames.
  const StridedArg<T> gy(go);
  if (gy.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = gy.shape(0), samples = gy.shape(1);
  const int64_t half = n_fft / 2 + 1;
  check_window(wspec, n_fft, n_fft);
  check_inversion_hop(n_fft, hop);
  const bool empty = batch == 0 || n_frames == 0;
  MemoryNeed need("istft_adjoint_run");
  need.add("result", {batch, half, n_frames}, sizeof(std::complex<T>));
  add_frame_work<T>(need, n_fft, empty).check();
  auto gZ = pooled_array_fmajor<std::complex<T>>({batch, half, n_frames});
  if (empty) return std::move(gZ);
  const auto win = make_window<T>(wspec, n_fft, n_fft);
  // Same window and hop test as in the forward run, so both directions refuse the same pairs.
  nola_check(win, n_fft, hop);
  std::complex<T>* out = gZ.mutable_data();
  {
    py::gil_scoped_release nogil;
    istft_adjoint<T>(gy.rows(), batch, n_frames, win, n_fft, hop, center, samples, out);
  }
  return std::move(gZ);
}

py::object istft_adjoint_run(py::handle gy, py::handle window, int n_fft, int hop, bool center,
                             int64_t n_frames) {
  const WindowSpec wspec = window_arg(window);
  if (wants_double(gy)) return istft_adjoint_run_t<double>(gy, wspec, n_fft, hop, center, n_frames);
  return istft_adjoint_run_t<float>(gy, wspec, n_fft, hop, center, n_frames);
}

}  // namespace

void bind_istft(py::module_& m) {
  // The default length of -1 selects the length derived from the frame count.
  m.def("istft_run", &istft_run, py::arg("Z"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("length") = -1, py::arg("band_major") = false);
  m.def("istft_adjoint_run", &istft_adjoint_run, py::arg("gy"), py::arg("window"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("n_frames"));
}

}  // namespace orvane::cpu
