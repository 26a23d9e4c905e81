// resample: one-shot soxr conversion of a (frames,) or (frames, channels)
// float32 array.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "audio/resample_util.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/py_util.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

using F32In = py::array_t<float, py::array::c_style | py::array::forcecast>;

py::tuple resample_py(const F32In& x, int in_sr, int out_sr, const std::string& res_type) try {
  if (x.ndim() < 1 || x.ndim() > 2)
    throw std::runtime_error("orvane: expected a 1-D or 2-D array");
  const py::ssize_t frames = x.shape(0);
  const py::ssize_t channels = x.ndim() == 2 ? x.shape(1) : 1;
  // Before anything is allocated: soxr sets up every channel it is given.
  if (channels > kMostChannels)
    throw std::invalid_argument(
        "orvane: resample takes (frames, channels); got " + std::to_string(frames) +
        " frames of " + std::to_string(channels) + " channels, more than the " +
        std::to_string(kMostChannels) +
        " a file holds (load returns (channels, frames): pass its transpose)");
  const unsigned recipe = soxr_recipe_for(res_type);
  check_soxr_ratio(in_sr, out_sr);
  // soxr reports bad rates itself, but a rate ratio must be finite before it
  // sizes the output.
  double olen_d = in_sr > 0 && out_sr > 0
                      ? std::floor(static_cast<double>(frames) * out_sr / in_sr) + 8.0
                      : 8.0;
  if (!(olen_d * static_cast<double>(std::max<py::ssize_t>(channels, 1)) * sizeof(float) <
        9.0e15))
    throw std::length_error("orvane: resample output too large");
  const py::ssize_t olen = static_cast<py::ssize_t>(olen_d);
  py::array_t<float> out = x.ndim() == 2 ? py::array_t<float>({olen, channels})
                                         : py::array_t<float>({olen});
  uint64_t n = 0;
  if (channels == 0) {
    n = 0;
  } else if (frames == 0) {
    // soxr refuses nothing here but a zero-length oneshot still checks rates.
    py::gil_scoped_release nogil;
    n = oneshot_soxr_f32(x.data(), 0, out.mutable_data(), static_cast<uint64_t>(olen), in_sr,
                         out_sr, static_cast<unsigned>(channels), recipe);
  } else {
    const float* src = x.data();
    float* dst = out.mutable_data();
    py::gil_scoped_release nogil;
    n = oneshot_soxr_f32(src, static_cast<uint64_t>(frames), dst, static_cast<uint64_t>(olen),
                         in_sr, out_sr, static_cast<unsigned>(channels), recipe);
  }
  std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
  if (x.ndim() == 2) shape.push_back(channels);
  out.resize(shape, true);
  return py::make_tuple(out, out_sr);
} catch (const std::bad_alloc&) {
  raise_memory_error("the resampler");
}

}  // namespace

void bind_resample(py::module_& m) {
  m.def("resample", &resample_py, py::arg("x"), py::arg("in_sr"), py::arg("out_sr"),
        py::arg("res_type") = "soxr_hq");
}

}  // namespace orvane::audio::py_bind
