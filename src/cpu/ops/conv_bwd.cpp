// Backward pass of the FFT convolution: the gradient rows, placed at their
// offset, are correlated with the other operand through the FFT (convolution
// with its time reversal, conjugated for complex rows), and a window is kept
// per row or summed over the rows.
#include <algorithm>
#include <cstring>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/conv.h"
#include "cpu/ops/conv_util.h"

namespace orvane::cpu {

using conv_detail::blocked_circular_conv;
using conv_detail::place_row;
using conv_detail::scratch_count;

namespace {

template <typename E>
inline E reversed_value(E v) { return v; }
template <typename T>
inline std::complex<T> reversed_value(std::complex<T> v) { return std::conj(v); }

template <typename E>
void conv_bwd_rows(const RowView<E>& gy, const E* w, int64_t R, int64_t Rw, int64_t leng,
                   int64_t lenw, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len,
                   bool sum_rows, E* out) {
  if (sl_len <= 0) return;
  if (R <= 0) {
    // Nothing to correlate: an empty sum is a row of zeros.
    if (sum_rows) std::fill(out, out + sl_len, E(0));
    return;
  }
  // With the row sum the windows are kept per row first, so that every
  // column is then summed in increasing row order whatever the split.
  HostBufT<E> rows(sum_rows ? scratch_count<E>(R, sl_len) : 0);
  E* dst = sum_rows ? rows.data() : out;
  blocked_circular_conv<E>(
      R, nf, Rw == R,
      [&](int64_t r, E* d) { place_row(gy.row(r), gy.sj, leng, off, nf, d); },
      [&](int64_t q, E* d) {
        const E* src = w + q * lenw;
        for (int64_t j = 0; j < lenw; ++j) d[j] = reversed_value(src[lenw - 1 - j]);
        if (nf > lenw) std::memset(static_cast<void*>(d + lenw), 0, size_t(nf - lenw) * sizeof(E));
      },
      [&](int64_t r, const E* res) {
        std::memcpy(static_cast<void*>(dst + r * sl_len), res + sl_start, size_t(sl_len) * sizeof(E));
      });
  if (!sum_rows) return;
  const E* src = rows.data();
  parallel_for(sl_len, 4096, [&](int64_t j0, int64_t j1) {
    E* o = out + j0;
    const int64_t len = j1 - j0;
    std::fill(o, o + len, E(0));
    for (int64_t r = 0; r < R; ++r) {
      const E* s = src + r * sl_len + j0;
      for (int64_t j = 0; j < len; ++j) o[j] += s[j];
    }
  });
}

}  // namespace

template <typename T>
void conv_bwd_forward(const RowView<T>& gy, const T* w, int64_t R, int64_t Rw, int64_t leng,
                      int64_t lenw, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len,
                      bool sum_rows, T* out) {
  conv_bwd_rows<T>(gy, w, R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows, out);
}

template <typename T>
void conv_cplx_bwd_forward(const RowView<std::complex<T>>& gy, const std::complex<T>* w, int64_t R,
                           int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                           int64_t sl_start, int64_t sl_len, bool sum_rows,
                           std::complex<T>* out) {
  conv_bwd_rows<std::complex<T>>(gy, w, R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows,
                                 out);
}

#define ORVANE_CONV_BWD_INST(T)                                                               \
  template void conv_bwd_forward<T>(const RowView<T>&, const T*, int64_t, int64_t, int64_t,   \
                                    int64_t, int64_t, int64_t, int64_t, int64_t, bool, T*);   \
  template void conv_cplx_bwd_forward<T>(const RowView<std::complex<T>>&,                     \
                                         const std::complex<T>*, int64_t, int64_t, int64_t,    \
                                         int64_t, int64_t, int64_t, int64_t, int64_t, bool,    \
                                         std::complex<T>*);
ORVANE_CONV_BWD_INST(float)
ORVANE_CONV_BWD_INST(double)
#undef ORVANE_CONV_BWD_INST

}  // namespace orvane::cpu
