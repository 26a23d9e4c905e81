// Inverse STFT by windowed overlap-add with least-squares normalisation, the
// NOLA check that guards it, and its exact adjoint.
#pragma once
#include <complex>
#include <cstdint>
#include <vector>

#include "cpu/ops/frame_view.h"

namespace orvane::cpu {

// Refuses hop outside [1, n_fft] (std::invalid_argument): the part of the
// NOLA check that needs no window.
void check_inversion_hop(int n_fft, int hop);

// Refuses hop outside [1, n_fft] and any hop phase whose squared window
// samples sum to at most 1e-11 (std::invalid_argument).
template <typename T>
void nola_check(const std::vector<T>& win, int n_fft, int hop);

// Bin k of frame t of row b is Z.data[b*sb + t*st + k*sc] (strides of any
// sign).  y receives batch rows of out_len samples, every one written.
// Requires a window that passed nola_check.
template <typename T>
void istft_forward(const FrameView<std::complex<T>>& Z, int64_t batch, int64_t nf,
                   const std::vector<T>& win, int n_fft, int hop, bool center, T* y,
                   int64_t out_len);

// Transpose of istft_forward (frame-major spectrum): gy is batch rows of
// out_len samples (strides of any sign), gZ receives batch*nf*(n_fft/2+1)
// bins ordered [batch][frame][bin].
template <typename T>
void istft_adjoint(const RowView<T>& gy, int64_t batch, int64_t nf, const std::vector<T>& win,
                   int n_fft, int hop, bool center, int64_t out_len, std::complex<T>* gZ);

}  // namespace orvane::cpu
