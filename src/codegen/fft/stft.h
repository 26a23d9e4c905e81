// Fused STFT kernels "orvane_stft" for frame lengths that are not powers of
// two: one frame per block (even n_fft packed as n_fft/2 complex pairs, odd
// n_fft as the real part of an n_fft-point row), a mixed-radix complex FFT in
// shared memory, then the split into the bins of the real spectrum.
#pragma once
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Headers, helpers, defines, signature and shared declaration.
void mixed_stft_prologue(std::ostringstream& o, const Spec& s, const Backend& be);
std::string emit_mixed_stft(const Spec& s, const Backend& be);
std::string emit_mixed_stft_odd(const Spec& s, const Backend& be);
// bufA[SHP(i)] = the windowed sample pair (2i, 2i+1) of `frame`, i < N.
void emit_mixed_load_even(Builder& b, const Spec& s, int N);
// bufA[SHP(k)] = (sample k of frame fA, 0), k < n.
void emit_mixed_load_odd(Builder& b, const Spec& s, int n);
// The transform half of a mixed-radix frame kernel after its prologue: the
// double twiddle tables, the thread, frame (even: `frame`; odd: `fA`) and
// batch indices, the frame loaded into bufA and the passes of
// `sched`.  Returns the buffer that holds the spectrum.
std::string emit_mixed_frame_fft_even(Builder& b, const Spec& s, int N, const std::vector<int>& sched);
std::string emit_mixed_frame_fft_odd(Builder& b, const Spec& s, int n, const std::vector<int>& sched);
// The bins k < NB of odd frame fA (thread, frame and batch indices set up
// as emit_mixed_frame_fft_odd does) as axr/axi for sink("k"): split into
// its decimated subsequences where odd_split_radix allows, else as one
// complex row of n.
void emit_mixed_frame_bins_odd(Builder& b, const Spec& s, int n, const std::vector<int>& sched,
                               const std::function<void(const std::string&)>& sink);
// Bins k < NB of the real frame in the n-point spectrum fin, as axr/axi
// ((Z[k] + conj Z[n-k]) / 2, so bin 0 is exactly real); sink("k") writes
// their use inside the loop.
void emit_split_bins(Builder& b, const Spec& s, const std::string& fin, int n,
                     const std::function<void(const std::string&)>& sink);

}  // namespace codegen
}  // namespace orvane
