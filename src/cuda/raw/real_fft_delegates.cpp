#include "cuda/raw/real_fft_delegates.h"

#include <stdexcept>

namespace orvane::cuda {

// The pair-mode Bluestein kernel is not part of this build yet: the route
// refuses instead of computing.
namespace {
[[noreturn]] void missing(const char* what) {
  throw std::runtime_error(std::string("rfft: the ") + what + " route is not available in this build");
}
}  // namespace

template <typename T>
void bluestein_real_raw_t(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t) {
  missing("Bluestein");
}

#define ORVANE_REAL_DELEGATES(T)                                                                          \
  template void bluestein_real_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
ORVANE_REAL_DELEGATES(float)
ORVANE_REAL_DELEGATES(double)
#undef ORVANE_REAL_DELEGATES

}  // namespace orvane::cuda
