// (channels, frames) view of a C-contiguous float32 buffer.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace orvane::audio::py_bind {

// Channel c's samples are `frames` consecutive floats from ptr + c * frames.
struct PlanarView {
  const float* ptr = nullptr;
  int channels = 0;
  int64_t frames = 0;
};

// One dimension is one channel; two are (channels, frames).  The caller has
// made the array C-contiguous float32.
inline PlanarView planar_view(const pybind11::buffer_info& info) {
  PlanarView v;
  v.ptr = static_cast<const float*>(info.ptr);
  if (info.ndim == 1) {
    v.channels = 1;
    v.frames = static_cast<int64_t>(info.shape[0]);
  } else if (info.ndim == 2) {
    if (info.shape[0] > INT32_MAX) throw std::runtime_error("orvane: too many channels");
    v.channels = static_cast<int>(info.shape[0]);
    v.frames = static_cast<int64_t>(info.shape[1]);
  } else {
    throw std::runtime_error("orvane: expected a 1-D or 2-D array");
  }
  return v;
}

}  // namespace orvane::audio::py_bind
