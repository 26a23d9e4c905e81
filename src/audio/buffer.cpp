#include "audio/buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace orvane::audio {

void FreeDeleter::operator()(float* p) const { std::free(p); }

float* alloc_samples(size_t n) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (n == 0) n = 1;
  if (n > (SIZE_MAX / sizeof(float)) - kHuge) throw std::bad_alloc();
  const size_t bytes = n * sizeof(float);
  void* p = nullptr;
  if (bytes >= 2 * kHuge) {
    if (posix_memalign(&p, kHuge, (bytes + kHuge - 1) / kHuge * kHuge) != 0) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
  } else {
    p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
  }
  return static_cast<float*>(p);
}

}  // namespace orvane::audio
