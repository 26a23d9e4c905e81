// Large blocks on huge pages.  Long transforms and sample buffers stride over
// megabytes and write results in scattered order; with 4 KiB pages most of
// those accesses miss the TLB.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvane {

constexpr size_t kHugePage = size_t{2} << 20;

// Whether a block of `bytes` goes on huge pages (4 MiB and more).
constexpr bool wants_huge_pages(size_t bytes) { return bytes >= 2 * kHugePage; }

// `bytes` rounded up to whole huge pages, starting on a huge-page boundary,
// asked to be backed by huge pages before it is first touched (a hint:
// failure leaves small pages).  Throws std::bad_alloc; free with std::free.
inline void* huge_page_alloc(size_t bytes) {
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = nullptr;
  if (posix_memalign(&p, kHugePage, whole) != 0 || !p) throw std::bad_alloc();
  madvise(p, whole, MADV_HUGEPAGE);
  return p;
}

}  // namespace orvane
