// EPT16 core of the fused power-of-two STFT kernel: the frame load fused
// with a first register radix-16 (or smaller) step, then in-place Stockham
// stages in shared memory.
#pragma once
#include <vector>

#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Radices of an M-point transform in stages of at most 4 bits, larger first.
std::vector<int> ept16_schedule(int M);

// Leaves the N = n_fft/2-point DFT of the packed frame in natural order at
// sh[SHP(k)], behind a barrier.  Needs tpf = N / first radix.  Twiddles are
// computed in the compute precision (double in F64): the kernel's table
// holds other angles.
void emit_core_ept16(Builder& b, const Spec& s);

}  // namespace codegen
}  // namespace orvane
