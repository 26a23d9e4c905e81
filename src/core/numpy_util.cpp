/*
 * Builds numpy arrays on blocks from the host cache and decides whether an input calls for double
 * precision. Both array builders pass through make_pooled, which checks the size, takes a block,
 * hands it to a capsule and then lays out the strides. The capsule is the array's base object, so
 * the block's lifetime follows Python's reference counts.
 */
#include "core/numpy_util.h"

#include <stdexcept>

#include "core/host_pool.h"

namespace orvane::cpu {

size_t checked_count(const std::vector<int64_t>& shape) {
  uint64_t count = 1;
  for (int64_t s : shape) {
    if (s < 0) throw std::invalid_argument("array dimension must be non-negative");
    // The s > 0 test keeps a zero length out of the division; such a length makes the count 0.
    if (s > 0 && count > UINT64_MAX / static_cast<uint64_t>(s))
      throw std::overflow_error("array size overflows");
    count *= static_cast<uint64_t>(s);
  }
  return count;
}

namespace {

template <typename T>
py::array_t<T> make_pooled(const std::vector<int64_t>& shape, bool fmajor) {
  const size_t count = checked_count(shape);
  // The count fits 64 bits, but its size in bytes may not.
  if (count > SIZE_MAX / sizeof(T)) throw std::overflow_error("array size overflows");
  void* p = host_alloc(count * sizeof(T));
  // From here the capsule owns the block: any failure below returns it.
  py::capsule owner(p, [](void* q) { host_release(q); });
  std::vector<py::ssize_t> strides(shape.size());
  if (fmajor) {
    // Shape (2, 3, 4) of float gets strides {48, 4, 12}: the three bins of a frame are adjacent.
    const py::ssize_t d1 = shape[1], d2 = shape[2], s = sizeof(T);
    strides = {d1 * d2 * s, s, d1 * s};
  } else {
    py::ssize_t s = sizeof(T);
    for (size_t i = shape.size(); i-- > 0;) {
      strides[i] = s;
      s *= static_cast<py::ssize_t>(shape[i]);
    }
  }
  std::vector<py::ssize_t> dims(shape.begin(), shape.end());
  return py::array_t<T>(dims, strides, static_cast<T*>(p), owner);
}

}  // namespace

template <typename T>
py::array_t<T> pooled_array(const std::vector<int64_t>& shape) {
  return make_pooled<T>(shape, false);
}

template <typename T>
py::array_t<T> pooled_array_fmajor(const std::vector<int64_t>& shape) {
  // Must precede make_pooled, which reads shape[1] and shape[2] unchecked.
  if (shape.size() != 3) throw std::invalid_argument("frame-major arrays have three axes");
  return make_pooled<T>(shape, true);
}

#define ORVANE_POOLED(T)                                                      \
  template py::array_t<T> pooled_array<T>(const std::vector<int64_t>&);       \
  template py::array_t<T> pooled_array_fmajor<T>(const std::vector<int64_t>&);
ORVANE_POOLED(float)
ORVANE_POOLED(double)
ORVANE_POOLED(std::complex<float>)
ORVANE_POOLED(std::complex<double>)
#undef ORVANE_POOLED

bool wants_double(py::handle o) {
  // numpy's own conversion, no dtype forced; a failure is cleared and the
  // caller's conversion reports it.
  py::array a = py::array::ensure(o);
  if (!a) return false;
  const py::dtype dt = a.dtype();
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'f' && size == 2)
    throw py::type_error("float16 input is not supported here; cast to float32");
  // Sizes are in bytes, so complex64 (kind 'c', size 8) stays in single precision.
  return (kind == 'f' && size == 8) || (kind == 'c' && size == 16);
}

}  // namespace orvane::cpu
