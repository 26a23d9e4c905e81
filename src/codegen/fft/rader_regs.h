// Rader's algorithm in registers: a forward DFT of prime length P as a
// cyclic convolution of length P - 1, computed by two register FFTs around a
// product with the constant kernel spectrum written into the text.
#pragma once
#include <string>
#include <vector>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

// Forward DFT of the P names of `in` (P prime); P fresh names in natural order.
std::vector<std::string> emit_rader(Builder& b, const std::vector<std::string>& in, int P);

}  // namespace codegen
}  // namespace orvane
