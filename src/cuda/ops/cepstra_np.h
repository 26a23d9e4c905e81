// cepstra_run: cepstral coefficients of a (batch, samples) numpy array on
// device 0 (a dB mel spectrogram, then the floored, liftered DCT), returned
// as (batch, n_out, frames) stored frame by frame.
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::cuda {

namespace py = pybind11;

py::object cepstra_np(const py::object& y, const py::object& w, const py::object& fb, int n_fft, int hop, bool center,
                      int n_out, double lifter, double top_db, double eps);

}  // namespace orvane::cuda
