// Per-thread work buffers of the engine's jobs, one set per element type.
#pragma once
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "core/huge_pages.h"

namespace orvane::cpu_engine {

// Allocator of the engine's work buffers and tables.  Blocks start on a
// cache line: from the allocator's usual 16-byte alignment, half of the
// 32-byte vector loads and stores of a pass would straddle two lines (2-15 %
// of a transform in cache).  Blocks of 4 MiB and more go on huge
// pages (core/huge_pages.h); a long row's passes stride over tens of
// megabytes.
template <typename T>
struct ScratchAlloc {
  using value_type = T;
  ScratchAlloc() = default;
  template <typename U>
  ScratchAlloc(const ScratchAlloc<U>&) {}
  static constexpr std::align_val_t kLine{64};
  static bool large(size_t n) { return wants_huge_pages(n * sizeof(T)); }
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (!large(n)) return static_cast<T*>(::operator new(n * sizeof(T), kLine));
    return static_cast<T*>(huge_page_alloc(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) {
    if (!large(n))
      ::operator delete(p, kLine);
    else
      std::free(p);
  }
  template <typename U>
  bool operator==(const ScratchAlloc<U>&) const { return true; }
  template <typename U>
  bool operator!=(const ScratchAlloc<U>&) const { return false; }
};

template <typename T>
struct TileScratch {
  std::vector<T, ScratchAlloc<T>> buf;  // work areas of the current job
  std::vector<T> prime;  // scratch of the prime and Rader passes
  // Grows buf to at least `need` values (never shrinks) and returns it.  A
  // pointer returned earlier is invalid after a call that grew the buffer.
  T* grow(size_t need) {
    if (buf.size() < need) buf.resize(need);
    return buf.data();
  }
  // As grow, but the `need` values start on a 64-byte boundary. The tile
  // planes keep a lane vector of a point in one cache line only when they
  // start on a line: the allocator's 16-byte alignment splits half of the
  // loads and stores of every tile pass across two lines.
  T* grow_lines(size_t need) {
    constexpr size_t pad = 64 / sizeof(T);
    const uintptr_t p = reinterpret_cast<uintptr_t>(grow(need + pad));
    return reinterpret_cast<T*>((p + 63) & ~uintptr_t(63));
  }
};

template <typename T>
TileScratch<T>& tile_scratch() {
  static thread_local TileScratch<T> s;
  return s;
}

// A per-thread area of at least `vals` values apart from tile_scratch, one
// for each Use: for work that runs while the engine's scratch holds a row's
// work areas.  A pointer returned earlier is invalid after a call that grew
// the area.
template <typename T, typename Use>
T* thread_area(size_t vals) {
  static thread_local std::vector<T, ScratchAlloc<T>> buf;
  if (buf.size() < vals) buf.resize(vals);
  return buf.data();
}

// Cache hints for the row jobs, which run row after row through one job.  A
// row is read by several short strided streams and written in scattered
// order, which the hardware prefetchers pick up too late: the input two rows
// ahead is fetched into L2 (near: into L1), and the next output row is
// claimed for writing (PREFETCHW) so that the last pass's stores do not wait
// for their lines.
inline void prefetch_read(const void* p, size_t bytes, bool near = false) {
  const char* c = static_cast<const char*>(p);
  if (near)
    for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T0);
  else
    for (size_t off = 0; off < bytes; off += 64) _mm_prefetch(c + off, _MM_HINT_T1);
}
inline void prefetch_write(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (size_t off = 0; off < bytes; off += 64)
    asm volatile("prefetchw %0" : : "m"(*(c + off)));
}
// The lines of a few areas that a sweep reads next, asked for a few at a
// time between the steps of the work before it (step() once a step), so
// that the fetches overlap that work instead of the sweep waiting for them
// with no arithmetic to hide the wait.  Addresses only: a prefetch past an
// area's end never faults.
struct LinesAhead {
  static constexpr int kAreas = 16;
  const char* area[kAreas] = {};
  int lines = 0;  // of each area
  int areas = 0, total = 0, each = 0, at = 0;
  // Areas of equal size.
  void add(const char* p, size_t bytes) {
    if (areas == kAreas) return;
    area[areas++] = p;
    lines = static_cast<int>((bytes + reinterpret_cast<uintptr_t>(p) % 64 + 63) / 64);
  }
  void spread(int steps) {
    total = areas * lines;
    each = steps > 0 ? (total + steps - 1) / steps : 0;
  }
  template <int Hint>
  void step() {
    for (int l = 0; l < each && at < total; ++l, ++at)
      _mm_prefetch(area[at / lines] + 64 * (at % lines), static_cast<_mm_hint>(Hint));
  }
};

// Start of piece i of `total` nearly equal pieces of a block of `bytes`, on
// 64-byte steps (piece `total` starts at the end).
inline size_t piece_start(size_t bytes, int i, int total) {
  if (i >= total) return bytes;
  return (bytes * static_cast<size_t>(i) / static_cast<size_t>(total)) & ~size_t(63);
}

// K work areas of `len` values each from the thread's scratch, with a gap of
// 256 bytes after each: areas whose distance is a multiple of 4 KiB (every
// power-of-two row) make a pass's loads alias with its stores and cost a
// large part of the pass's speed.
template <typename T, int K>
std::array<T*, K> scratch_areas(size_t len) {
  constexpr size_t gap = 256 / sizeof(T), line = 64 / sizeof(T);
  // Every area starts on a cache line, as the buffer does.
  const size_t step = (len + line - 1) / line * line + gap;
  T* s = tile_scratch<T>().grow(K * step);
  std::array<T*, K> a;
  for (int i = 0; i < K; ++i) a[i] = s + i * step;
  return a;
}

}  // namespace orvane::cpu_engine
