// Test-only module exposing the host builders of the GPU device tables
// (twiddles, Rader constants, mel compressed forms, half conversion), so the
// Python tests can compare them with numpy and scipy.  Never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <vector>

#include "core/half.h"
#include "dsp/mel_csr.h"
#include "dsp/twiddles.h"

namespace py = pybind11;
using namespace orvane;

namespace {

// Gives Python the results of the host-side table builders. Twiddle tables are built in double and
// copied by as_array into new numpy arrays, while vectors from the other builders become lists
// through pybind11's conversions. The mel builder runs in float or double according to a flag.
py::array_t<std::complex<double>> as_array(const std::vector<std::complex<double>>& v) {
  py::array_t<std::complex<double>> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

}  // namespace

PYBIND11_MODULE(_table_hooks, m) {
  // c_style and forcecast make pybind11 convert other types and layouts to contiguous floats
  // first, which the flat loop relies on. The result is one-dimensional whatever the shape of x,
  // and holds raw 16-bit patterns.
  m.def("f32_to_f16", [](py::array_t<float, py::array::c_style | py::array::forcecast> x) {
    py::array_t<uint16_t> out(x.size());
    const float* src = x.data();
    uint16_t* dst = out.mutable_data();
    for (py::ssize_t i = 0; i < x.size(); ++i) dst[i] = f32_to_f16(src[i]);
    return out;
  });
  m.def("half_vec", [](std::vector<float> v) { return half_vec(v); });
  m.def("prim_root", &prim_root);
  m.def("host_bhat", [](int P, int g) {
    std::vector<double> br, bi;
    host_bhat(P, g, br, bi);
    return py::make_tuple(br, bi);
  });
  m.def("pow2_twiddles", [](int n) { return as_array(pow2_twiddles<double>(n)); });
  m.def("full_twiddles", [](int D, int P) { return as_array(full_twiddles<double>(D, P)); });
  m.def("build_mel_csr", [](py::array_t<double, py::array::c_style | py::array::forcecast> fb, bool dbl) {
    const int n_mels = static_cast<int>(fb.shape(0)), nb = static_cast<int>(fb.shape(1));
    // A generic lambda, because the float and double builds return different types.
    auto pack = [](const auto& c) {
      py::dict d;
      d["lo"] = c.lo; d["off"] = c.off; d["w"] = c.w;
      d["b0"] = c.b0; d["b1"] = c.b1; d["w0"] = c.w0; d["w1"] = c.w1;
      return d;
    };
    if (dbl) return pack(build_mel_csr<double>(fb.data(), n_mels, nb));
    return pack(build_mel_csr<float>(fb.data(), n_mels, nb));
  });
}
