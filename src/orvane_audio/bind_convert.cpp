// downmix and to_float32.
#include <pybind11/numpy.h>

#include <stdexcept>
#include <vector>

#include "audio/simd.h"
#include "core/threadpool.h"
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

// Sample count from which to_float32 is split across threads; shorter inputs are converted on the
// calling thread.
constexpr int64_t kParThreshold = 1048576;
constexpr int64_t kGrain = 65536;

using S16In = py::array_t<int16_t, py::array::c_style | py::array::forcecast>;

// The argument type makes pybind11 hand over C-contiguous int16 data, converting or copying when
// needed, so one flat loop covers any number of dimensions and the shape is simply carried over.
py::array to_float32_py(const S16In& x) {
  std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array_t<float> out(shape);
  const int16_t* src = x.data();
  float* dst = out.mutable_data();
  const int64_t n = static_cast<int64_t>(x.size());
  {
    // Both data pointers were fetched beforehand, so no Python object is touched while the lock is
    // released.
    py::gil_scoped_release nogil;
    if (n >= kParThreshold && max_parallelism() > 1) {
      parallel_for(n, kGrain, [&](int64_t a, int64_t b) { s16_to_f32(src + a, dst + a, b - a); });
    } else {
      s16_to_f32(src, dst, n);
    }
  }
  return std::move(out);
}

py::array downmix_py(const py::array& x) {
  // Read as contiguous (frames, channels) data from the start; a strided
  // array is made C-contiguous first rather than read past its elements.
  if (x.ndim() < 1 || x.ndim() > 2)
    throw std::runtime_error("orvane: downmix expects a (frames,) or (frames, channels) array");
  // This compares dtype objects by identity and converts nothing: float64 or byte-swapped input
  // matches neither type and is refused below.
  const bool is_f32 = x.dtype().is(py::dtype::of<float>());
  const bool is_s16 = x.dtype().is(py::dtype::of<int16_t>());
  const py::ssize_t frames = x.shape(0);
  py::array_t<float> out({frames});
  if (!is_f32 && !is_s16) throw std::runtime_error("orvane: downmix input must be int16 or float32");
  const py::ssize_t wide = x.ndim() == 2 ? x.shape(1) : 1;
  // The channel count is narrowed to int next, so a wider one must be refused first.
  if (wide > INT32_MAX) throw std::runtime_error("orvane: too many channels");
  const int channels = static_cast<int>(wide);
  // src holds the reference that keeps a contiguous copy alive while the workers read through p.
  py::array src = x;
  if (!(x.flags() & py::array::c_style))
    src = py::array::ensure(x, py::array::c_style);
  const void* p = src.data();
  float* dst = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    // Ranges are counted in frames, so the input offset is scaled by the channel count and the
    // output offset is not: with 2 channels, frame 65536 starts at sample 131072 and writes
    // dst[65536].
    parallel_for(frames, kGrain, [&](int64_t a, int64_t b) {
      if (is_f32)
        downmix_frames(static_cast<const float*>(p) + a * channels, channels, dst + a, b - a);
      else
        downmix_frames(static_cast<const int16_t*>(p) + a * channels, channels, dst + a, b - a);
    });
  }
  return std::move(out);
}

}  // namespace

void bind_convert(py::module_& m) {
  m.def("downmix", &downmix_py, py::arg("x"));
  m.def("to_float32", &to_float32_py, py::arg("x"));
}

}  // namespace orvane::audio::py_bind
