// The fused mel spectrogram kernel "orvane_mel": frames, window, FFT, the
// magnitude or power of each bin and the reduction by a compressed-row
// filter bank in one launch.  Power-of-two n_fft uses the STFT cores with F
// frames per block; other lengths use Stockham passes, one frame per block
// (even as sample pairs, odd as the real part of an n_fft-point row).
#pragma once
#include <cstdint>
#include <sstream>
#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Scalar type of the per-bin powers and the band sums: float for half and
// float kernels (binary16 overflows on ordinary audio), double in F64.
Dtype mel_acc_dtype(const Spec& s);

// The dynamic shared bytes the kernel of s indexes: the frame buffers (and a
// staged twiddle table) in complex values of dtype, then the power rows.
std::int64_t mel_shared_bytes(const Spec& s);

// Parameter list (y, mel, tw, win, fb_lo, fb_off, fb_w, NFRAMES, SIG_LEN).
std::string mel_kernel_args(const Backend& be, const std::string& sc, const std::string& in_sc,
                            const std::string& osc);
// dst = |(re, im)| when mel_pow is 1, else the squared magnitude.
void emit_mel_power(Builder& b, const Spec& s, const std::string& dst, const std::string& re, const std::string& im);
// Element N of powb from the real Nyquist value ny (lane 0).
void emit_mel_nyquist(Builder& b, const Spec& s, int N, const std::string& ny);
// Bands m = tid, tid + TPF, ... of the power row powb written at mel[mb + m].
void emit_mel_reduce(Builder& b, const Spec& s, const std::string& powb, const std::string& mb);

// Power-of-two n_fft.
std::string emit_mel(const Spec& s, const Backend& be);
// Core Mixed: even n_fft (emit_mixed_mel), or odd n_fft (emit_mixed_mel_odd).
void mixed_mel_prologue(std::ostringstream& o, const Spec& s, const Backend& be);
std::string emit_mixed_mel(const Spec& s, const Backend& be);
std::string emit_mixed_mel_odd(const Spec& s, const Backend& be);
// emit_mel or emit_mixed_mel by n_fft.
std::string emit_mel_any(const Spec& s, const Backend& be);

}  // namespace codegen
}  // namespace orvane
