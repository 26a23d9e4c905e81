// Staged mel adjoint kernels: per (frame, band) coefficient of the mel
// gradient from the recomputed spectrum ("orvane_meladjcoef"), and per bin
// the conjugated spectrum gradient summed over every band that touches the
// bin ("orvane_meladjpack"), ready for the STFT adjoint tail.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (gM, X, fb_lo, fb_off, fb_w, coef, NF, sb, sk, st, row0): coef of row
// r = b*NF + t, band m = g (plain) or (10/ln 10) g / (acc + EPS) (db), acc
// the band's sum of magnitudes (mel_pow 1) or powers (any other mel_pow).
std::string emit_mel_adjoint_coef(int n_mels, int nb, int tpf, Dtype dt, const Backend& be, bool db, int mel_pow,
                                  double eps);
// (X, coef, bin_off, bin_band, bin_w, bufA, row0): per bin k < nb the sum of
// w * coef over the bin's bands (bin_band[bin_off[k] .. bin_off[k+1]-1]),
// times 2 (powers) or over |X_k| (magnitudes; 0 when |X_k| <= 1e-12), stored
// conjugated as c * conj(X_k) (the input of a forward-FFT tail), or as the
// spectrum gradient c * X_k itself when !conjugate (rows of n = nb for the
// complex STFT adjoint); zeros for nb <= k < n.
std::string emit_mel_adjoint_pack(int n, int n_mels, int nb, int tpf, Dtype dt, const Backend& be, int mel_pow,
                                  bool conjugate = true);

}  // namespace codegen
}  // namespace orvane
