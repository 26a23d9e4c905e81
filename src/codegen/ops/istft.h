// Kernels of the inverse STFT: "istft_frames" turns spectrum frames back
// into windowed time frames (one frame per block for even n_fft through a
// half-length complex FFT, for odd n_fft through an n_fft-point one) and
// "istft_normalize" overlap-adds them, divides by the window-square envelope
// and crops the centre padding.
#pragma once
#include <cstdint>
#include <sstream>
#include <string>

#include "codegen/backend.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Length of the complex transform of the frames kernel: n_fft/2 (even) or
// n_fft (odd, one frame as the real part).
int istft_fft_len(int n_fft);
// Threads per block of the frames kernel: the transform length in [32, 256].
int istft_frames_tpf(int n_fft);
// Dynamic shared bytes the frames kernel indexes: the transform's row of the
// mixed-radix layout (data, padded under ORVANE_MIXPAD, then the Rader
// scratch) in complex values of dt.
std::int64_t istft_frames_shared_bytes(int n_fft, Dtype dt);

// Headers, defines (NB, TPF, HOP, SHP), the signature of "istft_frames" and
// the shared-array declaration.
void istft_frame_prelude(std::ostringstream& o, const Spec& s, const Backend& be, int nb, int tpf);
// Reads dtype, in_dtype, n_fft, hop, win_kind and deterministic.  The
// imaginary parts of bin 0 and of the Nyquist bin are ignored.
std::string emit_istft_frames(const Spec& s, const Backend& be);
std::string emit_istft_frames_odd(const Spec& s, const Backend& be);
// The one the driver wants for s.n_fft.
std::string emit_istft_frames_any(const Spec& s, const Backend& be);

// "istft_normalize"(yraw, y, win, L, pad, NF, out_len, row0): sample i < L
// of row row0 + blockIdx.y at padded position pad + i; rows of y have L
// samples; positions at or past out_len, and those whose envelope is at most
// 1e-8, are 0.
std::string emit_istft_normalize(const Spec& s, const Backend& be);

}  // namespace codegen
}  // namespace orvane
