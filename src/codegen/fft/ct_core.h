// Cooley-Tukey core of the power-of-two STFT kernel: an in-place radix-2
// decimation-in-time FFT of the frame's shared row (bit-reversed input,
// natural-order output), its stages grouped into passes held in registers.
#pragma once
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

void emit_core_ct(Builder& b, const Spec& s);
// One pass over stages base .. base+r-1 (1 <= r, base + r <= log2 N).
void emit_pass_ct(Builder& b, const Spec& s, int base, int r);

}  // namespace codegen
}  // namespace orvane
