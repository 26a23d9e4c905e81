// numpy result arrays on host-cache memory, and the precision rule.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <vector>

namespace orvane::cpu {

namespace py = pybind11;

// C-contiguous, force-cast numpy arrays of T and of std::complex<T>.
template <typename T>
using RealArrayT = py::array_t<T, py::array::c_style | py::array::forcecast>;
template <typename T>
using CplxArrayT = py::array_t<std::complex<T>, py::array::c_style | py::array::forcecast>;

// Element count of a shape; refuses negative lengths and 64-bit overflow.
size_t checked_count(const std::vector<int64_t>& shape);

// A C-order array on a host-cache block; the block returns to the cache when
// the array (and every view of it) is gone.  Contents are not initialised.
template <typename T>
py::array_t<T> pooled_array(const std::vector<int64_t>& shape);

// A (d0, d1, d2) array stored as [d0][d2][d1]: (batch, bins, frames) filled
// frame by frame.
template <typename T>
py::array_t<T> pooled_array_fmajor(const std::vector<int64_t>& shape);

// True for float64/complex128 input; float16 is refused with TypeError;
// anything else (and anything numpy cannot convert) runs in float32.
bool wants_double(py::handle o);

}  // namespace orvane::cpu
