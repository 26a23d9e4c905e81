// Constant-Q forward kernels: the half-band decimation of one pyramid level
// ("orvane_hbdec"), copying rows into zeroed padded rows with a type
// conversion ("orvane_cqtpad") and the reduction of an octave's spectra by its
// basis ("orvane_cqtred"), and the chroma fold of a magnitude constant-Q
// transform with its adjoint ("orvane_chroma", "orvane_chradj").  256-thread blocks, blockIdx.y the batch row.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (x, out, taps, n, on): out[j] = taps[32]*x[2j] + sum over odd t of
// taps[t]*x[2j + t - 32], zero outside the row.  x is __half when io_in is F16.
std::string emit_hb_decimate(Dtype dt, Dtype io_in, const Backend& be);

// (x, out, n, plen, pad): out[row*plen + pad + j] = x[row*n + j] in dt.
std::string emit_cqt_pad(Dtype dt, Dtype io_in, const Backend& be);

// (S, out, br, bi, nfl, nb, rows, nf, n_bins, row_lo, eps): coefficient
// (row_lo + k, t) = basis row k . spectrum of frame t, stored by mode.
std::string emit_cqt_reduce(Dtype dt, OutMode mode, Dtype io_out, const Backend& be);

// (mag, out, cls, n_bins, nf): per frame, the magnitudes of the rows summed
// into their class, divided by the largest class sum (at least 1e-30).
std::string emit_chroma_fold(Dtype dt, int n_chroma, Dtype io_out, const Backend& be);

// (mag, gmag, g, cls, n_bins, nf): every row receives its class's gradient
// divided by the frame's peak, held constant.
std::string emit_chroma_adj(Dtype dt, int n_chroma, const Backend& be);

}  // namespace codegen
}  // namespace orvane
