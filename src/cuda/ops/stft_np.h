// stft_run: the STFT of a (batch, samples) numpy array on device 0, returned
// as a (batch, bins, frames) array stored frame by frame.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace orvane::cuda {

namespace py = pybind11;

py::object stft_np(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                   const std::string& output, double eps);

template <class T>
py::object stft_t(const py::object& y, const py::object& window, int n_fft, int hop, bool center,
                  const std::string& output, double eps);

}  // namespace orvane::cuda
