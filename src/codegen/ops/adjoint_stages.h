// Element-wise kernels of the staged STFT and inverse-STFT gradients, used
// where one frame's transform does not fit a block: packing the spectrum
// gradient into rows of n/2 + 1 bins ("orvane_gadjpack"), the chain rule of
// a magnitude, power or dB output on a recomputed spectrum ("orvane_gchain"),
// the windowed frame gradient from the rows' inverse real transform
// ("orvane_gwreal"), and the
// frame gather and bin store of the inverse-STFT gradient
// ("orvane_giadjgather", "orvane_giadjstore").  Every kernel covers rows
// row0 + blockIdx.y, so callers slice any row count into grids of at most
// 65535 rows; blocks of tpf threads, no shared memory.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (gX, z, NF, sb, sk, st, row0): z[row*nb + k] = gX(b, k, t) for k < nb =
// n/2 + 1.
std::string emit_adjoint_pack(int n_fft, int tpf, Dtype dt, const Backend& be);
// (gS, X, z, NF, sb, sk, st, row0): z[row*nb + k] = c X[row*nb + k], c the
// mode's chain factor (magnitude: 0 where |X| <= 1e-12).
std::string emit_adjoint_chain(int n_fft, int tpf, Dtype dt, const Backend& be, OutMode mode, double eps);
// (Y, G, frames, win, NF, row0): frames[row*n + j] = win[j] Re sum_k G[row*nb
// + k] e^(2 pi i jk / n) over the nb stored bins, from Y, the normalized
// inverse real transform of those rows of G.
std::string emit_adjoint_wreal(int n_fft, int tpf, Dtype dt, const Backend& be);
// (gpad, frames, win, NF, HOPv, out_len, row0): frame samples of the padded
// gradient times the window and 1/n_fft, real (or complex with cplx_out).
std::string emit_istft_adjoint_gather(int n_fft, int tpf, Dtype dt, const Backend& be, bool cplx_out);
// (spec, gZ, row0): edge bins keep their real part, the others are doubled;
// spec rows of pitch in_stride (n_fft/2 + 1 when in_stride < 1).
std::string emit_istft_adjoint_store(int n_fft, int tpf, Dtype dt, const Backend& be, int in_stride);

}  // namespace codegen
}  // namespace orvane
