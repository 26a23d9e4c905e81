// Emitters of the STFT adjoint: each turns the gradient of one operation's
// output into the gradient of every frame's half spectrum.  The functions here
// return makers (what stft_adjoint_frames calls once per part); a maker only
// reads what it captured, and each emitter it makes belongs to one thread.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "cpu/ops/adjoint.h"
#include "cpu/ops/frame_view.h"
#include "cpu/types.h"

namespace orvane::cpu {

// The complex STFT: the gradient passes unchanged, real part for Re X and
// imaginary part for Im X, without conjugation.
template <typename T>
auto complex_grad_emitter(const FrameView<std::complex<T>>& g, int64_t nf, int half) {
  return [g, nf, half]() {
    return [rows = FrameReader<std::complex<T>>(g, nf, half), half](
               int64_t i, const std::complex<T>*, T* gre, T* gim) mutable {
      const T* gv = reinterpret_cast<const T*>(rows.row(i));
      for (int k = 0; k < half; ++k) {
        gre[k] = gv[2 * k];
        gim[k] = gv[2 * k + 1];
      }
    };
  };
}

// A magnitude, power or decibel STFT: each bin through mode_chain on the
// recomputed spectrum.
template <typename T>
auto mode_grad_emitter(const FrameView<T>& g, int64_t nf, int half, Output mode, T eps) {
  return [g, nf, half, mode, eps]() {
    return [rows = FrameReader<T>(g, nf, half), half, mode, eps](
               int64_t i, const std::complex<T>* X, T* gre, T* gim) mutable {
      mode_chain_row(mode, rows.row(i), X, eps, half, gre, gim);
    };
  };
}

// A mel spectrogram (power or decibels; band sums of |X| when `mag`, else of
// |X|^2).  Bands is a sequence of rows with `start` (first bin) and `w` (the
// weights from there on); the transposed bank is applied as a scatter over
// each band's stored weights.  The bands must outlive the emitters.
template <typename T, typename Bands>
auto mel_grad_emitter(const FrameView<T>& gv, int64_t nf, int half, const Bands& bands, bool mag,
                      bool db, T eps) {
  const int64_t n_mels = int64_t(bands.size());
  const Bands* bp = &bands;
  return [gv, nf, n_mels, half, bp, mag, db, eps]() {
    return [rows = FrameReader<T>(gv, nf, n_mels), half, bp, mag, db, eps,
            pw = std::vector<T>(half), gP = std::vector<T>(half), gnan = std::vector<char>(half),
            coefs = std::vector<T>(bp->size())](
               int64_t i, const std::complex<T>* X, T* gre, T* gim) mutable {
      const T* xv = reinterpret_cast<const T*>(X);
      for (int k = 0; k < half; ++k) {
        const T p = std::fma(xv[2 * k], xv[2 * k], xv[2 * k + 1] * xv[2 * k + 1]);
        pw[k] = p;
      }
      if (mag)
        for (int k = 0; k < half; ++k) pw[k] = std::sqrt(pw[k]);
      std::fill(gP.begin(), gP.end(), T(0));
      bool overflow = false;  // a band's decibel factor is not finite
      const T* g = rows.row(i);
      int64_t m = 0;
      for (const auto& band : *bp) {
        const int64_t idx = m++;
        const int len = int(band.w.size());
        if (len == 0) continue;
        const T* w = band.w.data();
        const int start = band.start;
        T coef = g[idx];
        if (db) {
          T mel = T(0);
          for (int j = 0; j < len; ++j) mel += w[j] * pw[start + j];
          // The gradient first, as the device kernels order it: a zero
          // gradient stays zero when the factor alone overflows.
          coef = T(4.342944819032518) * coef / (mel + eps);
          coefs[idx] = coef;
          overflow = overflow || !std::isfinite(coef);
        }
        for (int j = 0; j < len; ++j) gP[start + j] += coef * w[j];
      }
      mode_chain_row(mag ? Output::Magnitude : Output::Power, gP.data(), X, eps, half, gre, gim);
      // A bin of value zero under a positive eps: gradient zero unless a
      // band's gradient is NaN, as db_factor gives it.  Only a factor that
      // overflowed (its sum with another's may be inf - inf) makes a zero
      // bin's gradient other than 0 or NaN, so rows without one skip this.
      if (overflow && eps > T(0)) {
        std::fill(gnan.begin(), gnan.end(), char(0));
        int64_t m = 0;
        for (const auto& band : *bp) {
          const int64_t idx = m++;
          if (!band.w.empty() && std::isnan(coefs[idx]))
            std::fill(gnan.begin() + band.start, gnan.begin() + band.start + int(band.w.size()), char(1));
        }
        for (int k = 0; k < half; ++k)
          if (xv[2 * k] == T(0) && xv[2 * k + 1] == T(0) && !gnan[k]) gre[k] = gim[k] = T(0);
      }
    };
  };
}

}  // namespace orvane::cpu
