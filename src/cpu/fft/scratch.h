// Per-thread work buffers of the engine's jobs, one set per element type.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// Cache hints for the row jobs, which run row after row through one job.  A
// row is read by several short strided streams and written in scattered
// order, which the hardware prefetchers pick up too late: the input two rows
// ahead is fetched into L2, and the next output row is claimed for writing
// (PREFETCHW) so that the last pass's stores do not wait for their lines.
inline void prefetch_read(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T1);
}
inline void prefetch_write(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64)
    asm volatile("prefetchw %0" : : "m"(*(c + off)));
}
// Hints for row r + 1 of a job that ends before row r1: the input of row
// r + 2 and the output of row r + 1 (rows of in_bytes and out_bytes).
inline void prefetch_rows(const void* in, size_t in_bytes, void* out, size_t out_bytes,
                          int64_t r, int64_t r1) {
  if (r + 2 < r1)
    prefetch_read(static_cast<const char*>(in) + (r + 2) * in_bytes, in_bytes);
  if (r + 1 < r1) prefetch_write(static_cast<char*>(out) + (r + 1) * out_bytes, out_bytes);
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
