// Array arguments of the _cuda functions (signals, filter banks, taps,
// classes): numpy's conversion, refused with an error that names the
// argument.  pybind11's ensure() clears numpy's error, so raising after it
// reported an internal error instead of what was wrong.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/memory_need.h"

namespace orvane::cuda {

// An array `o` whose copy converted to `elem`-byte values could not fit this
// process is refused with MemoryError naming its size, before numpy
// allocates it (numpy's own failure would name neither the argument nor the
// limit, and a caught one reads as a conversion failure).
inline void check_conversion_need(pybind11::handle o, const char* what, size_t elem) {
  namespace py = pybind11;
  if (!py::isinstance<py::array>(o)) return;
  const auto a = py::reinterpret_borrow<py::array>(o);
  cpu::MemoryNeed(what).add("converted array", {static_cast<int64_t>(a.size())}, elem).check();
}

// A as numpy converts `o` (A is a force-cast, C-contiguous array type),
// after check_conversion_need; an object numpy cannot convert raises
// TypeError "<what> must be a numeric array (...)", numpy's reason in the
// brackets.
template <class A>
A array_arg(pybind11::handle o, const char* what) {
  namespace py = pybind11;
  check_conversion_need(o, what, sizeof(typename A::value_type));
  try {
    return A(py::reinterpret_borrow<py::object>(o));
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_MemoryError)) throw;
    throw py::type_error(std::string(what) + " must be a numeric array (" + e.what() + ")");
  }
}

// array_arg as the conversion of a strided argument (cpu::StridedArg):
// arrays already of element type E are read where they lie, anything else is
// converted to C-contiguous E with the errors above.
template <class E>
struct NamedArray {
  const char* what;
  pybind11::array operator()(pybind11::handle o) const {
    return array_arg<pybind11::array_t<E, pybind11::array::c_style | pybind11::array::forcecast>>(o, what);
  }
};

}  // namespace orvane::cuda
