// cpu_fft, cpu_rfft, cpu_irfft of the CPU module.
#include <pybind11/pybind11.h>

#include "bindings/bind_groups_cpu.h"
#include "bindings/fft_np.h"

namespace py = pybind11;

namespace orvane::cpu {

void bind_fft(py::module_& m) {
  // The lambda checks nothing itself: the array, the direction and out go straight to fft_np, and
  // out is None when the caller passes no array of its own.
  m.def(
      "cpu_fft",
      [](const py::array& x, bool inverse, const py::object& out) { return fft_np(x, inverse, out, ""); },
      py::arg("x"), py::arg("inverse"), py::arg("out") = py::none(),
      "Batched complex FFT of each row of a [B, N] array (inverse scaled by 1/N).");
  m.def(
      "cpu_rfft", [](const py::array& x) { return rfft_np(x, ""); }, py::arg("x"),
      "Batched real-input FFT: [B, n] real -> [B, n//2+1] complex, unscaled.");
  // n has to be given because the bin count alone is ambiguous: n = 8 and n = 9 both have 5 bins.
  m.def(
      "cpu_irfft", [](const py::array& X, int n) { return irfft_np(X, n, ""); }, py::arg("X"),
      py::arg("n"), "Batched inverse real FFT: [B, n//2+1] complex -> [B, n] real, scaled by 1/n.");
}

}  // namespace orvane::cpu
