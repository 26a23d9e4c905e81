// Device tables of the constant-Q and chroma plans, built from the caller's
// arrays under the caller's plan key: pk = plan key + "_8" (double tables) or
// "_4" (float tables), then "_taps", "_cls", "_o<i>_re" / "_o<i>_im".
//
// A plan key stands for one set of arrays: a later call under the same name
// with other values or another shape raises ValueError instead of computing
// with the first call's tables.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <string>

namespace orvane::cuda {

namespace py = pybind11;

// Builder caches: each kind holds its own tables, so equal names of two
// kinds are two tables.
namespace table_kind {
constexpr const char* kCqtTaps = "cqt_taps";          // CQT forward and the numpy-level CQT run
constexpr const char* kCqtAdjTaps = "cqt_adj_taps";   // CQT adjoint
constexpr const char* kChromaTaps = "chroma_taps";    // chroma forward and the numpy-level chroma run
constexpr const char* kChromaAdjTaps = "chroma_adj_taps";
constexpr const char* kChromaCls = "chroma_cls";
constexpr const char* kChromaAdjCls = "chroma_adj_cls";
constexpr const char* kBasisRe = "cqt_basis_re";      // octave bases of every CQT or chroma driver
constexpr const char* kBasisIm = "cqt_basis_im";
}  // namespace table_kind

// The array `a` (anything numpy converts to float64), flattened in C order,
// as a table of T (double unchanged, float rounded to nearest).
template <typename T>
CUdeviceptr real_array_table(const char* kind, const std::string& name, py::handle a);

// The array `a` converted to int64, flattened, each value reduced to its low
// 32 bits as a signed int32 table.
CUdeviceptr class_array_table(const char* kind, const std::string& name, py::handle a);

}  // namespace orvane::cuda
