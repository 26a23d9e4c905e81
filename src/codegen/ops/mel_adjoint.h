// The fused mel adjoint "mel_adjoint" (one block per frame: spectrum
// recomputed, band coefficients, per-bin gradient, transform, write-back of
// the frame) and the staged kernels: per (frame, band) coefficient of the mel
// gradient from the recomputed spectrum ("orvane_meladjcoef"), and per bin
// the conjugated spectrum gradient summed over every band that touches the
// bin ("orvane_meladjpack"), ready for the STFT adjoint tail.
#pragma once
#include <string>

#include <cstdint>

#include "codegen/backend.h"
#include "codegen/spec.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// "mel_adjoint"(gM, y, graw, win, fb_lo, fb_off, fb_w, bin_off, bin_band,
// bin_w, twg, NF, SIG_LEN, out_len, sb, sk, st) from s's dtype, n_fft, hop,
// pad, n_mels, mel_pow (1 magnitudes, else powers), out_mode (DB or plain),
// eps, win_kind and deterministic; grid (NF, B), adjoint_tpf(n_fft) threads.
std::string emit_mel_adjoint(const Spec& s, const Backend& be);
// Its dynamic shared bytes: the transform row of the adjoint layout, the
// recomputed bins, then one coefficient per band.
std::int64_t mel_adjoint_shared_bytes(int n_fft, int n_mels, Dtype dt);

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
// complex STFT adjoint); zeros for nb <= k < n.  zero_bins (the coefficients
// of decibels under a positive eps): a bin of value zero gets 0 unless c is
// NaN (emit_db_zero_bin).
std::string emit_mel_adjoint_pack(int n, int n_mels, int nb, int tpf, Dtype dt, const Backend& be, int mel_pow,
                                  bool conjugate = true, bool zero_bins = false);

}  // namespace codegen
}  // namespace orvane
