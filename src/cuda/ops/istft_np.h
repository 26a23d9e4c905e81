// istft_run: the inverse STFT of a (batch, frames, bins) complex numpy array
// on device 0, returned as a (batch, samples) array.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvane::cuda {

namespace py = pybind11;

py::object istft_np(const py::object& Z, const py::object& window, int n_fft, int hop, bool center, int64_t length);

template <class T>
py::object istft_t(const py::object& Z, const py::object& window, int n_fft, int hop, bool center, int64_t length);

}  // namespace orvane::cuda
