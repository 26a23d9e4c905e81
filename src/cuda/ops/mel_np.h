// mel_run: the mel spectrogram of a (batch, samples) numpy array on device 0
// in one fused kernel, returned as (batch, n_mels, frames) stored frame by
// frame.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "core/numpy_util.h"

namespace orvane::cuda {

namespace py = pybind11;

py::object mel_np(const py::object& y, const py::object& w, const py::object& fb, int n_fft, int hop, bool center,
                  double power, const std::string& output, double eps);

template <class T>
py::object mel_t(const py::object& y, const py::object& w, const cpu::RealArrayT<double>& fb, int n_fft, int hop,
                 bool center, double power, const std::string& output, double eps);

}  // namespace orvane::cuda
