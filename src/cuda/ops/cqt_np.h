// cqt_run and chroma_run: the constant-Q transform, or the chroma folded
// from it, of a (batch, samples) numpy array on device 0, with the plan's
// tables kept on the device under the caller's plan key.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace orvane::cuda {

namespace py = pybind11;

py::object cqt_np(const py::object& y, int n_levels, const py::list& octaves, const py::object& taps,
                  const std::string& plan_key, int n_bins, int64_t nf, const std::string& output, double eps);
py::object chroma_np(const py::object& y, int n_levels, const py::list& octaves, const py::object& taps,
                     const py::object& classes, const std::string& plan_key, int n_bins, int n_chroma, int64_t nf);

}  // namespace orvane::cuda
