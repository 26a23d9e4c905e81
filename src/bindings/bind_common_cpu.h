// Argument helpers shared by the _cpu binding groups.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "core/numpy_util.h"
#include "cpu/band.h"
#include "dsp/window.h"

namespace orvane::cpu {

// A window name (str) or a 1-D array of samples.
WindowSpec window_arg(py::handle w);

// Rows of a dense (n_mels, half) float64 filter bank as Bands.  The caller
// has checked the shape.
template <typename T>
std::vector<Band<T>> compress_bands(const RealArrayT<double>& fb, int n_mels, int half);

}  // namespace orvane::cpu
