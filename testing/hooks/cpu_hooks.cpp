// Test-only module exposing the _cpu runtime helpers that have no Python
// function of their own, so the Python tests can compare them with numpy and
// scipy.  Built with the tests, never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>


#include "bindings/bind_common_cpu.h"
#include "core/host_pool.h"
#include "core/numpy_util.h"
#include "cpu/db.h"
#include "cpu/framing.h"
#include "cpu/types.h"
#include "dsp/dct.h"
#include "dsp/window.h"

namespace py = pybind11;
using namespace orvane;
using namespace orvane::cpu;

// Binds CPU runtime helpers as Python functions, mostly through short lambdas that convert
// arguments and choose a template type. The type is fixed in the binding or picked at run time
// from a dtype string or flag. Enumerations cross the boundary as plain ints, so the Python side
// works with their numeric values.
PYBIND11_MODULE(_cpu_hooks, m) {
  m.def("pooled_array", [](std::vector<int64_t> shape, std::string dtype, bool fmajor) -> py::object {
    // The tag is passed only for its type: float{} selects pooled_array<float>. Both branches are
    // wrapped in py::object because the conditional needs one common type.
    auto make = [&](auto tag) -> py::object {
      using T = decltype(tag);
      return fmajor ? py::object(pooled_array_fmajor<T>(shape)) : py::object(pooled_array<T>(shape));
    };
    if (dtype == "float32") return make(float{});
    if (dtype == "float64") return make(double{});
    if (dtype == "complex64") return make(std::complex<float>{});
    // This is the fallback: a string other than the three above gives complex double.
    return make(std::complex<double>{});
  });
  m.def("data_address", [](py::array a) { return reinterpret_cast<uintptr_t>(a.data()); });
  m.def("wants_double", [](py::object o) { return wants_double(o); });
  m.def("window", [](py::object w, int win_length, int n_fft, bool dbl) -> py::object {
    WindowSpec spec = window_arg(w);
    if (dbl) return py::cast(make_window<double>(spec, win_length, n_fft));
    return py::cast(make_window<float>(spec, win_length, n_fft));
  });
  m.def("window_kind", [](int kind, int n) {
    WindowSpec spec;
    spec.kind = static_cast<Window>(kind);
    return make_window<double>(spec, n, n);
  });
  m.def("dct_rows", [](int n_out, int n_in, double lifter) { return dct_rows<double>(n_out, n_in, lifter); });
  m.def("compress_bands", [](RealArrayT<double> fb) {
    auto bands = compress_bands<double>(fb, static_cast<int>(fb.shape(0)), static_cast<int>(fb.shape(1)));
    py::list out;
    // Plain tuples spare the band type a Python binding of its own.
    for (auto& b : bands) out.append(py::make_tuple(b.start, b.w));
    return out;
  });
  m.def("parse_output", [](std::string s) { return static_cast<int>(parse_output(s)); });
  m.def("parse_pad_mode", [](std::string s) { return static_cast<int>(parse_pad_mode(s)); });
  m.def("frame_count", &stft_frame_count);
  m.def("reflect_index", &reflect_index);
  m.def("frame_range", &frame_range);
  m.def("load_frame", [](std::vector<double> y, int64_t start, int n_fft, int pad) {
    // A window of ones leaves the samples unscaled, so the result shows only how the frame was cut
    // and padded.
    std::vector<double> win(n_fft, 1.0), out(n_fft);
    load_frame<double>(y.data(), static_cast<int64_t>(y.size()), start, win.data(), n_fft,
                       static_cast<PadMode>(pad), out.data());
    return out;
  });
  m.def("log10_float", [](RealArrayT<float> x) {
    // log10_inplace overwrites its input, and x may share memory with the caller's array, so the
    // work is done on a copy.
    std::vector<float> v(x.data(), x.data() + x.size());
    log10_inplace(v.data(), static_cast<int>(v.size()));
    return v;
  });
  m.def("drain", &host_pool_drain);
}
