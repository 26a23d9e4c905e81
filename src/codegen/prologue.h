// Opening stages of the STFT-family kernels: thread/frame/batch ids, the
// shared twiddle table, the windowed reflect-padded frame load in bit-reversed
// order, the frames covering an output sample and the window-square envelope.
#pragma once
#include <functional>
#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// The window value at index expression idx, in the scalar type sc: a table
// read for win_kind 0, else the n_fft-periodic Hann (1), Hamming (2) or
// Blackman (other) cosine formula.
std::string window_expr(const Spec& s, const Backend& be, const std::string& sc, const std::string& idx);

// Run-time test of the float2 frame loads: the signal row `yb` has an even
// length and starts on an 8-byte boundary.  A caller's float pointer need
// only be 4-byte aligned, and a float2 load from it would fault the device.
inline constexpr const char* kPairLoadTest = "(SIG_LEN & 1)==0 && ((unsigned long long)yb & 7)==0";
void emit_frame_ids(Builder& b);
void emit_fpb_frame_ids(Builder& b);
void emit_lut_stage(Builder& b, const Spec& s);
// The same stage from the two plan fields it reads.
void emit_lut_stage(Builder& b, bool use_lut, bool lut_global);
void emit_load(Builder& b, const Spec& s);
void emit_t0t1(Builder& b, const Spec& s);
void emit_env_sum(Builder& b, const Spec& s, const std::function<void()>& extra);

}  // namespace codegen
}  // namespace orvane
