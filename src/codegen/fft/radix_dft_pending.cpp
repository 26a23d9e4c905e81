// Placeholder until the register radix DFTs are part of the tree.
#include <stdexcept>

#include "codegen/fft/radix_dft.h"

namespace orvane {
namespace codegen {

std::vector<std::string> emit_radix_dft(Builder&, const std::vector<std::string>&, int, bool) {
  throw std::logic_error("codegen: emit_radix_dft is not built into this tree");
}

}  // namespace codegen
}  // namespace orvane
