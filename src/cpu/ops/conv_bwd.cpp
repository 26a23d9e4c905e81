// Backward pass of the FFT convolution: the gradient rows, placed at their
// offset, are correlated with the other operand through the FFT (convolution
// with its time reversal), and a window is kept per row or summed over rows.
#include <algorithm>
#include <cstring>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/fft/fft.h"
#include "cpu/ops/conv.h"
#include "cpu/ops/conv_util.h"

namespace orvane::cpu {

using conv_detail::place_row;
using conv_detail::scratch_count;
using conv_detail::spectrum_mul;

namespace {

template <typename E>
inline E reversed_value(E v) { return v; }
template <typename T>
inline std::complex<T> reversed_value(std::complex<T> v) { return std::conj(v); }

// Row q of w reversed (and conjugated for complex rows) into a zero row of nf.
template <typename E>
void reverse_rows(const E* w, int64_t rows, int64_t lenw, int64_t nf, E* out) {
  parallel_for(rows, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const E* src = w + r * lenw;
      E* dst = out + r * nf;
      for (int64_t j = 0; j < lenw; ++j) dst[j] = reversed_value(src[lenw - 1 - j]);
      if (nf > lenw) std::memset(static_cast<void*>(dst + lenw), 0, size_t(nf - lenw) * sizeof(E));
    }
  });
}

template <typename E>
void place_rows(const E* gy, int64_t R, int64_t leng, int64_t nf, int64_t off, E* out) {
  parallel_for(R, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) place_row(gy + r * leng, leng, off, nf, out + r * nf);
  });
}

// The window of every row, or its sum over the rows (in increasing row order
// for every column, so the sums do not depend on the split).
template <typename E>
void gather_window(const E* full, int64_t R, int64_t nf, int64_t sl_start, int64_t sl_len,
                   bool sum_rows, E* out) {
  if (sl_len <= 0) return;
  if (sum_rows) {
    parallel_for(sl_len, 4096, [&](int64_t j0, int64_t j1) {
      E* o = out + j0;
      const int64_t len = j1 - j0;
      std::fill(o, o + len, E(0));
      for (int64_t r = 0; r < R; ++r) {
        const E* s = full + r * nf + sl_start + j0;
        for (int64_t j = 0; j < len; ++j) o[j] += s[j];
      }
    });
    return;
  }
  parallel_for(R, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      std::memcpy(static_cast<void*>(out + r * sl_len), full + r * nf + sl_start,
                  size_t(sl_len) * sizeof(E));
  });
}

template <typename C>
void multiply_rows(C* Fg, const C* Fw, int64_t R, bool paired, int64_t bins) {
  parallel_for(R, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) spectrum_mul(Fg + r * bins, Fw + (paired ? r * bins : 0), bins);
  });
}

}  // namespace

template <typename T>
void conv_bwd_forward(const T* gy, const T* w, int64_t R, int64_t Rw, int64_t leng,
                      int64_t lenw, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len,
                      bool sum_rows, T* out) {
  using C = std::complex<T>;
  if (sl_len <= 0) return;
  if (R <= 0) {
    // Nothing to correlate: an empty sum is a row of zeros.
    if (sum_rows) std::fill(out, out + sl_len, T(0));
    return;
  }
  const int64_t nb = nf / 2 + 1;
  // Only the rows that get paired are transformed: all of them row by row,
  // otherwise the first.
  const int64_t Rk = Rw == R ? R : 1;
  HostBufT<T> pg(scratch_count<T>(R, nf)), pw(scratch_count<T>(Rk, nf));
  HostBufT<C> Fg(scratch_count<C>(R, nb)), Fw(scratch_count<C>(Rk, nb));
  place_rows(gy, R, leng, nf, off, pg.data());
  reverse_rows(w, Rk, lenw, nf, pw.data());
  cpu_engine::rfft<T>(pg.data(), Fg.data(), R, int(nf));
  cpu_engine::rfft<T>(pw.data(), Fw.data(), Rk, int(nf));
  multiply_rows(Fg.data(), Fw.data(), R, Rk == R, nb);
  cpu_engine::irfft<T>(Fg.data(), pg.data(), R, int(nf));
  gather_window(pg.data(), R, nf, sl_start, sl_len, sum_rows, out);
}

template <typename T>
void conv_cplx_bwd_forward(const std::complex<T>* gy, const std::complex<T>* w, int64_t R,
                           int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                           int64_t sl_start, int64_t sl_len, bool sum_rows,
                           std::complex<T>* out) {
  using C = std::complex<T>;
  if (sl_len <= 0) return;
  if (R <= 0) {
    if (sum_rows) std::fill(out, out + sl_len, C(0));
    return;
  }
  const int64_t Rk = Rw == R ? R : 1;
  HostBufT<C> pg(scratch_count<C>(R, nf)), pw(scratch_count<C>(Rk, nf));
  HostBufT<C> Fg(scratch_count<C>(R, nf)), Fw(scratch_count<C>(Rk, nf));
  place_rows(gy, R, leng, nf, off, pg.data());
  reverse_rows(w, Rk, lenw, nf, pw.data());
  cpu_engine::fft_c2c<T>(pg.data(), Fg.data(), R, int(nf), false);
  cpu_engine::fft_c2c<T>(pw.data(), Fw.data(), Rk, int(nf), false);
  multiply_rows(Fg.data(), Fw.data(), R, Rk == R, nf);
  cpu_engine::fft_c2c<T>(Fg.data(), pg.data(), R, int(nf), true);
  gather_window(pg.data(), R, nf, sl_start, sl_len, sum_rows, out);
}

#define ORVANE_CONV_BWD_INST(T)                                                               \
  template void conv_bwd_forward<T>(const T*, const T*, int64_t, int64_t, int64_t, int64_t,   \
                                    int64_t, int64_t, int64_t, int64_t, bool, T*);            \
  template void conv_cplx_bwd_forward<T>(const std::complex<T>*, const std::complex<T>*,      \
                                         int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, \
                                         int64_t, int64_t, bool, std::complex<T>*);
ORVANE_CONV_BWD_INST(float)
ORVANE_CONV_BWD_INST(double)
#undef ORVANE_CONV_BWD_INST

}  // namespace orvane::cpu
