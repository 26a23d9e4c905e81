// A driver's scratch of `rows` rows of `len` values of `elem` bytes.  The
// bytes the driver allocates and the item its need check counts both come
// from this one shape, so the count cannot drift from the allocation.
#pragma once
#include <cstddef>
#include <cstdint>

#include "bindings/memory_need.h"

namespace orvane::cuda {

struct WorkRows {
  int64_t rows = 0, len = 0;
  size_t elem = 0;

  size_t bytes() const { return static_cast<size_t>(rows * len) * elem; }
  void add_to(cpu::MemoryNeed& need, const char* what) const { need.add(what, {rows, len}, elem); }
};

}  // namespace orvane::cuda
