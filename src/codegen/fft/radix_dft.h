// The r-point DFT of r complex register values: appends its statements and
// returns the names of the outputs in natural order (inverse: the plus sign;
// composite radices then also carry 1/r).
#pragma once
#include <string>
#include <vector>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

std::vector<std::string> emit_radix_dft(Builder& b, const std::vector<std::string>& in, int r, bool inverse);

}  // namespace codegen
}  // namespace orvane
