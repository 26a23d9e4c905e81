// FFT convolution of row sets and its backward pass (correlation with the
// time-reversed other operand).  Callers guarantee the sizes: n, m <= nf,
// 0 <= start, start + outlen <= nf (forward); 0 <= off, off + leng <= nf,
// lenw <= nf, 0 <= sl_start, sl_start + sl_len <= nf (backward); 1 <= nf < 2^31;
// a second operand with at least one row whenever there are rows.
#pragma once
#include <complex>
#include <cstdint>

#include "cpu/ops/frame_view.h"

namespace orvane::cpu {

// y[r][j] = circular convolution (length nf) of a[r] with b[r] (Rb == R) or
// b[0] (otherwise), at index start + j, j < outlen.
template <typename T>
void conv_forward(const T* a, const T* b, int64_t R, int64_t Rb, int64_t n, int64_t m,
                  int64_t nf, int64_t start, int64_t outlen, T* y);
template <typename T>
void conv_cplx_forward(const std::complex<T>* a, const std::complex<T>* b, int64_t R,
                       int64_t Rb, int64_t n, int64_t m, int64_t nf, int64_t start,
                       int64_t outlen, std::complex<T>* y);

// Row r of gy (strides of any sign) placed at off in a zero row of nf,
// circularly convolved with the reversed (and, for complex rows, conjugated)
// row of w paired with it; the window [sl_start, sl_start + sl_len) of every
// row, or its sum over rows.
template <typename T>
void conv_bwd_forward(const RowView<T>& gy, const T* w, int64_t R, int64_t Rw, int64_t leng,
                      int64_t lenw, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len,
                      bool sum_rows, T* out);
template <typename T>
void conv_cplx_bwd_forward(const RowView<std::complex<T>>& gy, const std::complex<T>* w, int64_t R,
                           int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                           int64_t sl_start, int64_t sl_len, bool sum_rows,
                           std::complex<T>* out);

}  // namespace orvane::cpu
