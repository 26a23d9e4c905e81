// Entry of the _cuda extension module: docstring, then the functions in their
// fixed registration order, then the plan classes.  Nothing touches the
// driver, NVRTC or the environment at import.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/fft_np.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/nvrtc_dl.h"

namespace py = pybind11;

namespace orvane::cuda {

// The host FFT runs: the CPU engine compiled into this module, no device.
py::object cpu_fft_np(const py::array& x, bool inverse, const py::object& out) {
  return cpu::fft_np(x, inverse, out, "cpu_");
}
py::object cpu_rfft_np(const py::array& x) { return cpu::rfft_np(x, "cpu_"); }
py::object cpu_irfft_np(const py::array& X, int n) { return cpu::irfft_np(X, n, "cpu_"); }

}  // namespace orvane::cuda

PYBIND11_MODULE(_cuda, m) {
  using namespace orvane::cuda;
  m.doc() = "orvane CUDA runtime for numpy arrays (driver API + NVRTC)";
  m.def("abi_version", [] { return 1; });
  m.def("available", &cuda_available);
  m.def("nvrtc_available", [] { return orvane::nvrtc_dl::try_load() != nullptr; });
  m.def("nvrtc_version", [] {
    int major = 0, minor = 0;
    orvane::nvrtc_dl::version(major, minor);
    return py::make_tuple(major, minor);
  });
  m.def("cuda_build_version", [] { return 12090; });
  // fft_run, fft_raw, real_fft_raw, real_fft_odd_ok, real_fft_bluestein_ok
  // register here, before the host FFT runs.
  m.def("cpu_fft", &cpu_fft_np, py::arg("x"), py::arg("inverse"), py::arg("out") = py::none());
  m.def("cpu_rfft", &cpu_rfft_np, py::arg("x"));
  m.def("cpu_irfft", &cpu_irfft_np, py::arg("X"), py::arg("n"));
  m.def("drain_pool", &dev_pool_drain);
  // The operation runs, raw drivers and adjoints register here in table
  // order (stft_run ... istft_adjoint_raw), then STFTPlan and FFTPlan.
}
