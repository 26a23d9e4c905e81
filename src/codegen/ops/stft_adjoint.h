// Kernels of the STFT-family gradients: the fused complex STFT adjoint
// ("stft_adjoint"), the adjoint through a magnitude, power or dB output
// ("stft_adjoint_mode"), the fold of the raw padded-grid gradient back onto
// the signal ("stft_adjoint_crop"), and the two stages other adjoint kernels
// share (the frame write-back and the per-frame spectrum recomputation).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// Threads per block of the per-frame adjoint kernels: n_fft in [32, 256].
int adjoint_tpf(int n_fft);

// Complex entries of dynamic shared memory of a per-frame adjoint kernel:
// the transform row of the mixed-radix layout (data, padded under
// ORVANE_MIXPAD, then the Rader scratch) followed by `extra` entries.  The
// extra area starts at adjoint_extra_offset(n_fft).
int adjoint_extra_offset(int n_fft);
std::int64_t adjoint_shared_bytes(int n_fft, Dtype dt, int extra);

// The 20/ln 10 factor of the dB chain rule (2 x 10/ln 10).
constexpr double kDbChain = 8.685889638065037;

// Write-back of the frame held in shared `buf`: w[j] * Re buf[SHP(j)] into
// the frame's slot of graw (deterministic) or atomically added onto the
// padded grid row.  Needs tid, batch, frame, graw, NF, out_len, win, TPF,
// HOP, SHP and a barrier after the transform.
void emit_adjoint_writeback(Builder& b, const Spec& s, const std::string& buf, const char* iv);

// Recomputes the current frame's spectrum from the row yb (reflect padded
// through refl): full forward transform in bufA, bins 0..NB-1 copied to Xs,
// ends with a barrier.  Returns the buffer holding the transform.
std::string emit_recompute_spectrum(Builder& b, const Spec& s, const std::vector<int>& sched, int tpf);

// "stft_adjoint"(gX, graw, win, twg, NF, out_len, sb, sk, st).
std::string emit_stft_adjoint(const Spec& s, const Backend& be);
// "stft_adjoint_mode"(gS, y, graw, win, twg, NF, SIG_LEN, out_len, sb, sk, st);
// s.out_mode must be Magnitude, Power or DB.
std::string emit_stft_adjoint_mode(const Spec& s, const Backend& be);
// "stft_adjoint_crop"(graw, gx, L, PAD, NF, out_len).
std::string emit_stft_adjoint_crop(const Spec& s, const Backend& be);

}  // namespace codegen
}  // namespace orvane
