#include "codegen/fft/rfft_shared.h"

#include <stdexcept>

#include "codegen/radix.h"

namespace orvane {
namespace codegen {

int rfft_shared_stride(int m) { return m + rader_scratch(m) + (use_mixed_bank_pad() ? m / 16 + 1 : 0); }

bool rfft_async_layout(int m, Dtype dt, Dtype io, int rpb) {
  if (dt != Dtype::F32 || io == Dtype::F16 || m % 2 != 0) return false;
  // Padding moves entries off the 16-byte boundary; so does an odd region
  // stride once a block holds more than one region.
  if (use_mixed_bank_pad()) return false;
  return rpb == 1 || rfft_shared_stride(m) % 2 == 0;
}

std::string emit_rfft(int, const std::vector<int>&, Dtype, int, const Backend&, int, Dtype, bool, bool) {
  throw std::logic_error("rfft: the shared-memory kernel is not available in this build");
}
std::string emit_irfft(int, const std::vector<int>&, Dtype, int, const Backend&, int, Dtype, bool) {
  throw std::logic_error("rfft: the shared-memory kernel is not available in this build");
}

}  // namespace codegen
}  // namespace orvane
