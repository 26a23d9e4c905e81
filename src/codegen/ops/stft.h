// Source of the fused STFT kernel "orvane_stft": framing with reflect
// padding, window, half-length complex FFT in shared memory, recombination
// into n_fft/2 + 1 bins and the output-mode store, in one launch.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// The whole kernel for `s`.  A plan of the Mixed core gets the mixed-radix
// kernel of the same name and parameters; one of the FourStep core is refused
// (std::invalid_argument): it belongs to the staged route.
std::string emit_stft(const Spec& s, const Backend& be);

// The same with the emitter's own CUDA backend.
std::string emit_stft(const Spec& s);

}  // namespace codegen
}  // namespace orvane
