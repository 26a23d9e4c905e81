#include "cuda/raw/real_fft_delegates.h"

#include <stdexcept>

namespace orvane::cuda {

// The complex FFT's Bluestein and four-step drivers these routes run on are
// not part of this build yet: the routes refuse instead of computing.
namespace {
[[noreturn]] void missing(const char* what) {
  throw std::runtime_error(std::string("rfft: the ") + what + " route is not available in this build");
}
}  // namespace

template <typename T>
void bluestein_real_raw_t(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t) {
  missing("Bluestein");
}
template <typename T>
void real_fft_factor_raw_t(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, codegen::Dtype) {
  missing("four-step");
}

#define ORVANE_REAL_DELEGATES(T)                                                                          \
  template void bluestein_real_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);        \
  template void real_fft_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t, codegen::Dtype);
ORVANE_REAL_DELEGATES(float)
ORVANE_REAL_DELEGATES(double)
#undef ORVANE_REAL_DELEGATES

}  // namespace orvane::cuda
