// Python-side helpers shared by the _audio bindings: byte views of buffer
// arguments and bytes results.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::audio::py_bind {

// A Python bytes object holding a copy of `v`.
inline pybind11::bytes to_bytes(const std::vector<uint8_t>& v) {
  return pybind11::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// Raises MemoryError "orvane: out of memory for " + what (the interpreter
// lock must be held), in place of the bare "std::bad_alloc" of a failed
// native allocation.
[[noreturn]] void raise_memory_error(const std::string& what);

// The bytes of a buffer argument as one contiguous run.  A strided buffer
// is copied into a contiguous run (its logical bytes in C order) instead of
// being read as if it were contiguous.  A null buffer or one of 3 bytes or
// fewer fails with "orvane: empty buffer".  Holds the Python buffer until
// destroyed; the bytes may be read with the interpreter lock released.
class ByteView {
 public:
  explicit ByteView(const pybind11::buffer& b);
  ~ByteView();
  ByteView(const ByteView&) = delete;
  ByteView& operator=(const ByteView&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  std::vector<uint8_t> copy_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace orvane::audio::py_bind
