/*
 * Hands out sample storage from huge pages or malloc; one deleter frees both, so each must yield
 * memory std::free accepts.
 */
#include "audio/buffer.h"

#include <cstdlib>
#include <new>

#include "core/huge_pages.h"

namespace orvane::audio {

void FreeDeleter::operator()(float* p) const { std::free(p); }

float* alloc_samples(size_t n) {
  if (n == 0) n = 1;
  // A larger n would wrap the byte count.
  if (n > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
  const size_t bytes = n * sizeof(float);
  if (wants_huge_pages(bytes)) return static_cast<float*>(huge_page_alloc(bytes));
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  return static_cast<float*>(p);
}

}  // namespace orvane::audio
