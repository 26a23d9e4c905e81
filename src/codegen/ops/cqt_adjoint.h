// Constant-Q adjoint kernels: the gradient of an octave's coefficients from
// the gradient of its output ("orvane_cqtgc"), the conjugate-transposed basis
// back to the spectra ("orvane_cqtradj"), the transpose of the half-band
// decimation ("orvane_hbadj") and of the zero padding ("orvane_cqtaddsl").
// 256-thread blocks, blockIdx.y the batch row, compute type throughout.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (S, gc, g, br, bi, nfl, nb, rows, nf, n_bins, row_lo, eps): gc = dL/d(re, im)
// of each coefficient; g is complex in mode Complex, real otherwise.
std::string emit_cqt_gc(Dtype dt, OutMode mode, const Backend& be);
// (gc, gS, br, bi, nfl, nb, rows, nf): frames 0 .. nf-1 of gS.
std::string emit_cqt_reduce_adj(Dtype dt, const Backend& be);
// (gout, gin, taps, n, on): the exact transpose of orvane_hbdec; every
// sample of gin is assigned.
std::string emit_hbdec_adj(Dtype dt, const Backend& be);
// (gx, glev, plen, pad, n): glev[row*n + j] += gx[row*plen + pad + j].
std::string emit_cqt_add_slice(Dtype dt, const Backend& be);

}  // namespace codegen
}  // namespace orvane
