// Register cores of the fused power-of-two STFT kernel: the warp core (one
// warp per frame, values exchanged across lanes by shuffles) and the in-register
// radix-2 FFT it runs on each thread's values.
#pragma once
#include <string>
#include <vector>

#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Loads the windowed, reflect-padded frame straight into registers and leaves
// its N = n_fft/2-point DFT in natural order at sh[SHP(k)], behind a barrier.
// A plan whose tpf is not the warp width, or whose N is not a multiple of it,
// gets the framed load and the Cooley-Tukey core instead.
void emit_core_warp(Builder& b, const Spec& s);

// The twiddle-table stage and the plan's core (warp, EPT16, or the framed
// load and Cooley-Tukey): the frame's N-point DFT left at sh[SHP(k)], as the
// fused STFT and mel kernels need it before their recombination.
void emit_pow2_frame_fft(Builder& b, const Spec& s);

// The E-point DFT (E a power of two) of the values named in reg, with
// constant twiddles; reg receives the output names in natural order.
void emit_inner_fft(Builder& b, std::vector<std::string>& reg, int E);

}  // namespace codegen
}  // namespace orvane
