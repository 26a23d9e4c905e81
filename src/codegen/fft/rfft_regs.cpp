#include "codegen/fft/rfft_regs.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {
namespace codegen {

int rfft_regs_scalars(int N, int ept, bool inverse) {
  const int T = N / ept;
  // The planar exchange needs T (ept + 1) + 32 scalars; the forward split
  // also views the slot as the N complex values of the spectrum.
  int s = T * (ept + 1) + 32;
  if (!inverse) s = std::max(s, 2 * N);
  return (s + 1) & ~1;
}

std::string emit_rfft_regs(int, const std::vector<int>&, Dtype, const Backend&, int, Dtype, int, bool) {
  throw std::logic_error("rfft: the register kernel is not available in this build");
}
std::string emit_irfft_regs(int, const std::vector<int>&, Dtype, const Backend&, int, Dtype, int, bool) {
  throw std::logic_error("rfft: the register kernel is not available in this build");
}

}  // namespace codegen
}  // namespace orvane
