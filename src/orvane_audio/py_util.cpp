/*
 * Gives the bindings a contiguous byte view of a Python buffer, and a way to turn a failed native
 * allocation into a Python exception. ByteView points straight into the buffer where its layout
 * allows and into its own copy otherwise.
 */
#include "orvane_audio/py_util.h"

#include <stdexcept>

namespace py = pybind11;

namespace orvane::audio::py_bind {

ByteView::ByteView(const py::buffer& b) {
  if (PyObject_GetBuffer(b.ptr(), &view_, PyBUF_FULL_RO) != 0) throw py::error_already_set();
  held_ = true;
  size_t n = static_cast<size_t>(view_.itemsize > 0 ? view_.itemsize : 1);
  // Item size times every extent: a float32 array of shape (2, 3) gives 4 * 2 * 3 = 24 bytes.
  for (int d = 0; d < view_.ndim; ++d)
    n *= static_cast<size_t>(view_.shape ? view_.shape[d] : 0);
  if (view_.ndim == 0) n = static_cast<size_t>(view_.len);
  if (!view_.buf || n <= 3) throw std::runtime_error("orvane: empty buffer");
  if (PyBuffer_IsContiguous(&view_, 'C')) {
    data_ = static_cast<const uint8_t*>(view_.buf);
  } else {
    copy_.resize(static_cast<size_t>(view_.len));
    if (PyBuffer_ToContiguous(copy_.data(), &view_, view_.len, 'C') != 0)
      throw py::error_already_set();
    data_ = copy_.data();
    n = copy_.size();
  }
  size_ = n;
}

void raise_memory_error(const std::string& what) {
  PyErr_SetString(PyExc_MemoryError, ("orvane: out of memory for " + what).c_str());
  throw py::error_already_set();
}

ByteView::~ByteView() {
  if (held_) PyBuffer_Release(&view_);
}

}  // namespace orvane::audio::py_bind
