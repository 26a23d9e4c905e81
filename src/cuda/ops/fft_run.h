// The numpy-level complex FFT on device 0: upload, one driver call, a full
// synchronisation, download.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace orvane::cuda {

// Rows of a 2-D array: double for numpy's own complex128 descriptor, float
// for every other dtype.
pybind11::object fft_np(const pybind11::array& x, bool inverse);

}  // namespace orvane::cuda
