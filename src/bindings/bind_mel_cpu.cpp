// Mel group of _cpu: mel_run (its gradient registers after it).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/bind_common_cpu.h"
#include "bindings/bind_groups_cpu.h"
#include "bindings/framing_args.h"
#include "core/numpy_util.h"
#include "cpu/framing.h"
#include "cpu/ops/mel.h"
#include "dsp/window.h"

namespace orvane::cpu {
namespace {

// Runs after mel_run has made sure that fb is 2-D and that mode is Power or DB, and relies on both
// without testing them again.
template <typename T>
py::object mel_run_t(py::handle yo, const WindowSpec& wspec, const RealArrayT<double>& fb,
                     int n_fft, int hop, bool center, Output mode, PadMode pad_mode, double power,
                     double eps) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t batch = y.shape(0), n = y.shape(1);
  const int64_t n_mels = fb.shape(0);
  const int half = n_fft / 2 + 1;
  // Each filterbank row weighs the bins of one spectrum, so its width must equal the bin count:
  // n_fft = 1024 needs 513 columns.
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  // The hop is checked first because the frame count on the next line is computed from it.
  check_hop(hop);
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  // A filterbank with no rows also gives an empty result, even when the batch holds signals.
  const bool empty = batch == 0 || n_mels == 0;
  MemoryNeed need("mel_run");
  add_frame_work<T>(need.add("result", {batch, n_mels, nf}, sizeof(T)), n_fft, empty).check();
  // These two checks stand before the empty return, so a bad window or padding is reported for an
  // empty batch too.
  check_window(wspec, n_fft, n_fft);
  check_reflect_source(n, center, pad_mode);
  auto result = pooled_array_fmajor<T>({batch, n_mels, nf});
  if (empty) return std::move(result);
  const auto win = make_window<T>(wspec, n_fft, n_fft);
  // The filterbank arrives in double and is turned into bands of type T here, once for the whole
  // batch and while the GIL is still held.
  const auto bands = compress_bands<T>(fb, static_cast<int>(n_mels), half);
  T* out = result.mutable_data();
  {
    py::gil_scoped_release nogil;
    mel_forward<T>(y.data(), batch, n, win, bands, n_fft, hop, center, pad_mode, mode, power, eps,
                   out);
  }
  return std::move(result);
}

// Parses the string options and the window once, then hands over to the float or double version.
py::object mel_run(py::handle y, py::handle window, py::handle fb_obj, int n_fft, int hop,
                   bool center, double power, const std::string& output,
                   const std::string& pad_mode, double eps) {
  const WindowSpec wspec = window_arg(window);
  const Output mode = parse_output(output);
  const PadMode pm = parse_pad_mode(pad_mode);
  // parse_output also knows modes that make no sense for mel bands, such as Complex, so they are
  // turned away here.
  if (mode != Output::Power && mode != Output::DB)
    throw std::invalid_argument("mel output must be 'power' or 'db'");
  auto fb = as_array<RealArrayT<double>>(fb_obj);
  // This must come before the dispatch, since mel_run_t reads both axes of the filterbank.
  if (fb.ndim() != 2) throw std::invalid_argument("filterbank must be 2-D (n_mels, bins)");
  // The signal picks the precision; the double filterbank does not force a double result.
  if (wants_double(y)) return mel_run_t<double>(y, wspec, fb, n_fft, hop, center, mode, pm, power, eps);
  return mel_run_t<float>(y, wspec, fb, n_fft, hop, center, mode, pm, power, eps);
}

}  // namespace

void bind_mel(py::module_& m) {
  // power and output have no default, so the caller has to state both.
  m.def("mel_run", &mel_run, py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"),
        py::arg("pad_mode") = "reflect", py::arg("eps") = 1e-10);
}

}  // namespace orvane::cpu
