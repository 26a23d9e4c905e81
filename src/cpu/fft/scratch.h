// Per-thread work buffers of the engine's jobs, one set per element type.
#pragma once
#include <immintrin.h>

#include <array>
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

// Asks for `bytes` bytes from p into the cache ahead of use.  A row is read
// by several short strided streams that the hardware prefetchers pick up too
// late, so the next row of a job is fetched while the current one runs.
inline void prefetch_span(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
}

// K work areas of `len` values each from the thread's scratch, with a gap of
// 256 bytes after each: areas whose distance is a multiple of 4 KiB (every
// power-of-two row) make a pass's loads alias with its stores and cost a
// large part of the pass's speed.
template <typename T, int K>
std::array<T*, K> scratch_areas(size_t len) {
  constexpr size_t gap = 256 / sizeof(T);
  T* s = tile_scratch<T>().grow(K * (len + gap));
  std::array<T*, K> a;
  for (int i = 0; i < K; ++i) a[i] = s + i * (len + gap);
  return a;
}

}  // namespace orvane::cpu_engine
