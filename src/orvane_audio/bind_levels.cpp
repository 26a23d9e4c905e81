// peak_rms, loudness and loudness_range.
#include <pybind11/numpy.h>

#include <stdexcept>

#include "audio/level.h"
#include "audio/loudness.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/planar_view.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

using F32In = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Takes x.size() samples as one flat run, so an array of any shape yields a single peak and a
// single RMS over all its channels.
py::tuple peak_rms_py(const F32In& x) {
  const float* p = x.data();
  const int64_t n = static_cast<int64_t>(x.size());
  double peak = 0.0, rms = 0.0;
  {
    py::gil_scoped_release nogil;
    // Writes to plain doubles; the tuple is built after the block, once the lock is held again.
    measure_level(p, n, &peak, &rms);
  }
  return py::make_tuple(peak, rms);
}

// A loudness measure of a (channels, frames) or 1-D float32 array.
template <double (*Measure)(const float*, int64_t, int, int)>
double planar_measure_py(const F32In& data, int sr) {
  // The shape is resolved to pointer, frames and channels while the lock is held. Measure then
  // runs without it, and the lock is back before pybind11 converts the returned double.
  const PlanarView v = planar_view(data.request());
  py::gil_scoped_release nogil;
  return Measure(v.ptr, v.frames, v.channels, sr);
}

}  // namespace

void bind_levels(py::module_& m) {
  m.def("peak_rms", &peak_rms_py, py::arg("x"));
  // The measure is a template argument, so each binding gets its own plain function without a
  // run-time selector.
  m.def("loudness", &planar_measure_py<integrated_lufs>, py::arg("data"), py::arg("sr"));
  m.def("loudness_range", &planar_measure_py<loudness_range>, py::arg("data"), py::arg("sr"));
}

}  // namespace orvane::audio::py_bind
