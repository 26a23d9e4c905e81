#include "cuda/tables_cqt.h"

#include <pybind11/numpy.h>

#include <cstring>
#include <vector>

#include "cuda/tables.h"

namespace orvane::cuda {

namespace {

// Shape and values of a converted array: what a table name must keep
// standing for.
template <typename S, int F>
std::vector<unsigned char> identity_of(const py::array_t<S, F>& a) {
  const size_t dims = static_cast<size_t>(a.ndim());
  const size_t head = (1 + dims) * sizeof(int64_t), body = static_cast<size_t>(a.size()) * sizeof(S);
  std::vector<unsigned char> id(head + body);
  const int64_t nd = static_cast<int64_t>(dims);
  std::memcpy(id.data(), &nd, sizeof nd);
  for (size_t d = 0; d < dims; ++d) {
    const int64_t n = a.shape(static_cast<py::ssize_t>(d));
    std::memcpy(id.data() + (1 + d) * sizeof(int64_t), &n, sizeof n);
  }
  if (body) std::memcpy(id.data() + head, a.data(), body);
  return id;
}

}  // namespace

template <typename T>
CUdeviceptr real_array_table(const char* kind, const std::string& name, py::handle a) {
  const auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!arr) throw py::error_already_set();
  const auto id = identity_of(arr);
  return cached_table_build(kind, name, id.data(), id.size(), [&] {
    const double* src = arr.data();
    return std::vector<T>(src, src + arr.size());
  });
}

CUdeviceptr class_array_table(const char* kind, const std::string& name, py::handle a) {
  const auto arr = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!arr) throw py::error_already_set();
  const auto id = identity_of(arr);
  return cached_table_build(kind, name, id.data(), id.size(), [&] {
    const int64_t* src = arr.data();
    std::vector<int32_t> v(static_cast<size_t>(arr.size()));
    for (size_t j = 0; j < v.size(); ++j)
      v[j] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(src[j])));
    return v;
  });
}

template CUdeviceptr real_array_table<float>(const char*, const std::string&, py::handle);
template CUdeviceptr real_array_table<double>(const char*, const std::string&, py::handle);

}  // namespace orvane::cuda
