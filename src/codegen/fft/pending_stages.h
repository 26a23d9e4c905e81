// Declarations of the shared-memory FFT stages and single-kernel FFT emitters
// that the Bluestein, four-step and routing code builds on.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/fft/stockham.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {


}  // namespace codegen
}  // namespace orvane
