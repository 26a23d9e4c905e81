// The CUDA dialect for kernels whose input and output may be one buffer: the
// two row pointers drop __restrict__, which would promise the compiler that
// they never alias.
#pragma once
#include <string>

#include "codegen/backend.h"

namespace orvane {
namespace codegen {

struct AliasingCudaBackend : CudaBackend {
  std::string in_ptr(const std::string& ty) const override { return "const " + ty + "*"; }
  std::string out_ptr(const std::string& ty) const override { return ty + "*"; }
};

}  // namespace codegen
}  // namespace orvane
