// Spectrum and gradient arguments read where they lie.  An array that
// already has the element type (native byte order, aligned, strides whole
// elements) is taken as it is, whatever its strides, so the frame-by-frame
// results of the forward functions and their views cost no copy; anything
// else is converted as every other argument is (forced cast, C order), by
// `Convert` when the caller's module converts its arguments its own way.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "core/numpy_util.h"
#include "cpu/ops/frame_view.h"

namespace orvane::cpu {

// The forced cast to a C-contiguous array of E.
template <typename E>
struct ForceCast {
  py::array operator()(py::handle o) const {
    return py::array_t<E, py::array::c_style | py::array::forcecast>(py::reinterpret_borrow<py::object>(o));
  }
};

template <typename E, class Convert = ForceCast<E>>
class StridedArg {
 public:
  explicit StridedArg(py::handle o, Convert convert = Convert()) : convert_(std::move(convert)) {
    if (readable_in_place(o))
      arr_ = py::reinterpret_borrow<py::array>(o);
    else
      arr_ = convert_(o);
  }

  // For arguments whose shape is not known to the reader: their values in
  // C order, copied only when the array is not C-contiguous.
  void to_c_order() {
    if (!(arr_.flags() & py::array::c_style)) arr_ = convert_(arr_);
  }

  int ndim() const { return int(arr_.ndim()); }
  int64_t shape(int a) const { return arr_.shape(a); }
  int64_t size() const { return arr_.size(); }
  // Element strides; may be negative or zero.
  int64_t stride(int a) const { return arr_.strides(a) / int64_t(sizeof(E)); }
  const E* data() const { return static_cast<const E*>(arr_.data()); }

  // The memory the elements occupy: `len` elements from data() + lo (lo <= 0
  // when a stride is negative); empty for an empty array.
  struct Span {
    int64_t lo, len;
  };
  Span span() const {
    if (size() == 0) return {0, 0};
    int64_t lo = 0, hi = 0;
    for (int d = 0; d < ndim(); ++d) {
      const int64_t reach = stride(d) * (shape(d) - 1);
      (reach < 0 ? lo : hi) += reach;
    }
    return {lo, hi - lo + 1};
  }

  // A 2-D (rows, samples) array.
  RowView<E> rows() const { return {data(), stride(0), stride(1)}; }

  // A 3-D (batch, frames, values) array, or (batch, values, frames) when
  // `values_first`.
  FrameView<E> frames(bool values_first) const {
    return {data(), {stride(0), stride(values_first ? 2 : 1), stride(values_first ? 1 : 2)}};
  }

 private:
  static bool readable_in_place(py::handle o) {
    if (!py::array_t<E>::check_(o)) return false;
    const auto a = py::reinterpret_borrow<py::array>(o);
    const char order = a.dtype().byteorder();
    if (order == '>' || order == '!') return false;
    if (reinterpret_cast<uintptr_t>(a.data()) % alignof(E) != 0) return false;
    for (py::ssize_t d = 0; d < a.ndim(); ++d)
      if (a.strides(d) % py::ssize_t(sizeof(E)) != 0) return false;
    return true;
  }

  Convert convert_;
  py::array arr_;
};

}  // namespace orvane::cpu
