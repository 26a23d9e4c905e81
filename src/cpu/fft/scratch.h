// Per-thread work buffers of the engine's jobs, one set per element type.
#pragma once
#include <cstddef>
#include <vector>

namespace orvane::cpu_engine {

template <typename T>
struct TileScratch {
  std::vector<T> buf;    // work areas of the current job
  std::vector<T> prime;  // scratch of the prime and Rader passes
  // Grows buf to at least `need` values (never shrinks) and returns it.  A
  // pointer returned earlier is invalid after a call that grew the buffer.
  T* grow(size_t need) {
    if (buf.size() < need) buf.resize(need);
    return buf.data();
  }
};

template <typename T>
TileScratch<T>& tile_scratch() {
  static thread_local TileScratch<T> s;
  return s;
}

}  // namespace orvane::cpu_engine
