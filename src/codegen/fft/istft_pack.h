// Element-wise kernels of the staged inverse STFT: spectrogram rows into
// contiguous rows for a batched inverse FFT ("orvane_zpack" for even n_fft,
// folded to a half-length complex sequence; "orvane_zgather" for odd n_fft,
// copied for an inverse real FFT), and the window applied to the inverted
// frames ("orvane_wscale").
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// "orvane_zpack"(Z, z, tw, NF, sb, sk, st, row0): row row0 + blockIdx.y
// (item row / NF, frame row % NF) of the strided spectrogram Z (half pairs
// when io is F16, else complex dt) to N/2 complex values whose inverse FFT
// scaled by 2/N holds the frame's samples as (even, odd) pairs.  The
// imaginary parts of bin 0 and of the Nyquist bin are ignored.  F64 reads
// its twiddles from tw (N entries exp(-2 pi i j/N)), F32 computes them.
std::string emit_istft_pack(int N, int tpf, Dtype dt, const Backend& be, Dtype io);

// "orvane_zgather"(Z, z, NF, sb, sk, st, row0): the N/2 + 1 bins of each row
// copied to contiguous complex rows of dt, for odd N.
std::string emit_istft_gather(int N, int tpf, Dtype dt, const Backend& be, Dtype io);

// "orvane_wscale"(frames, win, NF, row0): frame blockIdx.x of item
// row0 + blockIdx.y (rows of n_fft values of dt) multiplied in place by the
// window.  The item offset lets a caller cover more items than one grid.
std::string emit_win_scale(int n_fft, int tpf, Dtype dt, const Backend& be);

}  // namespace codegen
}  // namespace orvane
