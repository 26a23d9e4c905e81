// STFT group of _cpu: stft_run (the gradient functions register after it).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <string>

#include "bindings/bind_common_cpu.h"
#include "bindings/bind_groups_cpu.h"
#include "bindings/framing_args.h"
#include "core/numpy_util.h"
#include "cpu/framing.h"
#include "cpu/ops/stft.h"
#include "cpu/types.h"
#include "dsp/window.h"

namespace orvane::cpu {
namespace {

// One function serves all output modes. The mode sets the element type of the result, and
// stft_forward receives that same mode together with an untyped pointer, so the two must stay in
// step.
template <typename T>
py::object stft_run_t(py::handle yo, const WindowSpec& wspec, int n_fft, int hop, bool center,
                      Output mode, PadMode pad_mode, double eps) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int half = n_fft / 2 + 1;
  check_hop(hop);
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  // Complex output needs twice the memory: 513 bins by 100 frames in float take 410400 bytes,
  // against 205200 for a real output.
  const size_t elem = mode == Output::Complex ? sizeof(std::complex<T>) : sizeof(T);
  MemoryNeed need("stft_run");
  add_frame_work<T>(need.add("result", {batch, half, nf}, elem), n_fft, batch == 0).check();
  // Checked before the empty return, so bad arguments raise an error even for an empty batch.
  check_window(wspec, n_fft, n_fft);
  check_reflect_source(n, center, pad_mode);
  // The two branches have different array types, so both are wrapped in py::array to give the
  // conditional a common one.
  py::array result = mode == Output::Complex
                         ? py::array(pooled_array_fmajor<std::complex<T>>({batch, half, nf}))
                         : py::array(pooled_array_fmajor<T>({batch, half, nf}));
  if (batch == 0) return std::move(result);
  const auto win = make_window<T>(wspec, n_fft, n_fft);
  void* out = result.mutable_data();
  {
    // Only raw pointers and C++ values are used while the GIL is released; the result is returned
    // after it is held again.
    py::gil_scoped_release nogil;
    stft_forward<T>(y.data(), batch, n, win, n_fft, hop, center, pad_mode, mode, eps, out);
  }
  return std::move(result);
}

py::object stft_run(py::handle y, py::handle window, int n_fft, int hop, bool center,
                    const std::string& output, const std::string& pad_mode, double eps) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  // The signal's type selects the precision, and the result follows it.
  if (wants_double(y)) return stft_run_t<double>(y, wspec, n_fft, hop, center, mode, pm, eps);
  return stft_run_t<float>(y, wspec, n_fft, hop, center, mode, pm, eps);
}

}  // namespace

void bind_stft(py::module_& m) {
  // eps is accepted for every output mode and passed on unchanged.
  m.def("stft_run", &stft_run, py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("output"), py::arg("pad_mode") = "reflect",
        py::arg("eps") = 1e-10);
}

}  // namespace orvane::cpu
