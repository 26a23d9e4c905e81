// Numpy-level FFT convolution on device 0: upload both operands, run the
// real or complex convolution driver, return the kept window of every row.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvane::cuda {

namespace py = pybind11;

pybind11::object conv_np(const py::object& a, const py::object& b, int64_t nf, int64_t start, int64_t outlen);
pybind11::object conv_cplx_np(const py::object& a, const py::object& b, int64_t nf, int64_t start, int64_t outlen);

}  // namespace orvane::cuda
