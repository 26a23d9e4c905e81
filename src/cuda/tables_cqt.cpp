/*
 * Turns arrays handed over from Python into device tables through the builder cache. Each array is
 * first converted to one fixed element type in C order, and that converted copy is what later
 * calls are compared with; the table's own element type is produced only on a miss.
 */
#include "cuda/tables_cqt.h"

#include <pybind11/numpy.h>

#include <vector>

#include "cuda/array_arg.h"
#include "cuda/tables.h"

namespace orvane::cuda {

namespace {

template <typename S, int F>
std::vector<int64_t> shape_of(const py::array_t<S, F>& a) {
  return std::vector<int64_t>(a.shape(), a.shape() + a.ndim());
}

}  // namespace

template <typename T>
CUdeviceptr real_array_table(const char* kind, const std::string& name, py::handle a) {
  const auto arr = array_arg<py::array_t<double, py::array::c_style | py::array::forcecast>>(a, kind);
  const size_t bytes = static_cast<size_t>(arr.size()) * sizeof(double);
  // The comparison uses the double values, so a float table is refused even when the changed input
  // would round to the same floats.
  return cached_table_build(kind, name, shape_of(arr), arr.data(), bytes, [&] {
    const double* src = arr.data();
    return std::vector<T>(src, src + arr.size());
  });
}

CUdeviceptr class_array_table(const char* kind, const std::string& name, py::handle a) {
  const auto arr = array_arg<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>(a, kind);
  const size_t bytes = static_cast<size_t>(arr.size()) * sizeof(int64_t);
  return cached_table_build(kind, name, shape_of(arr), arr.data(), bytes, [&] {
    const int64_t* src = arr.data();
    std::vector<int32_t> v(static_cast<size_t>(arr.size()));
    // Going through unsigned types drops the high half: 4294967301 becomes 5, and 4294967295
    // becomes -1.
    for (size_t j = 0; j < v.size(); ++j)
      v[j] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(src[j])));
    return v;
  });
}

template CUdeviceptr real_array_table<float>(const char*, const std::string&, py::handle);
template CUdeviceptr real_array_table<double>(const char*, const std::string&, py::handle);

}  // namespace orvane::cuda
