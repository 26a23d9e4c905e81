// Forward FFT convolution: every row padded to nf, multiplied with its
// kernel's spectrum, inverted, and the requested window copied out.
#include "cpu/ops/conv.h"

#include <cstring>

#include "cpu/ops/conv_util.h"

namespace orvane::cpu {

using conv_detail::blocked_circular_conv;
using conv_detail::place_row;

namespace {

// Serves real and complex rows alike; the element type selects the transform inside the pipeline.
// The result is circular, so a full linear convolution needs nf >= n + m - 1: lengths 3 and 2 fit
// in nf = 4, while nf = 3 wraps the last sample onto index 0.
template <typename E>
void conv_rows(const E* a, const E* b, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
               int64_t start, int64_t outlen, E* y) {
  if (R <= 0 || outlen <= 0) return;
  // Equal row counts pair row r with kernel r; otherwise kernel row 0 is transformed once and
  // shared.
  blocked_circular_conv<E>(
      R, nf, Rb == R,
      [&](int64_t r, E* dst) { place_row(a + r * n, n, 0, nf, dst); },
      [&](int64_t q, E* dst) { place_row(b + q * m, m, 0, nf, dst); },
      [&](int64_t r, const E* res) {
        // The result sits in a block buffer that the next block overwrites, so the window is
        // copied out now. Rows land in disjoint parts of y, which lets blocks run concurrently.
        std::memcpy(static_cast<void*>(y + r * outlen), res + start, size_t(outlen) * sizeof(E));
      });
}

}  // namespace

template <typename T>
void conv_forward(const T* a, const T* b, int64_t R, int64_t Rb, int64_t n, int64_t m,
                  int64_t nf, int64_t start, int64_t outlen, T* y) {
  conv_rows<T>(a, b, R, Rb, n, m, nf, start, outlen, y);
}

template <typename T>
void conv_cplx_forward(const std::complex<T>* a, const std::complex<T>* b, int64_t R,
                       int64_t Rb, int64_t n, int64_t m, int64_t nf, int64_t start,
                       int64_t outlen, std::complex<T>* y) {
  conv_rows<std::complex<T>>(a, b, R, Rb, n, m, nf, start, outlen, y);
}

#define ORVANE_CONV_INST(T)                                                                  \
  template void conv_forward<T>(const T*, const T*, int64_t, int64_t, int64_t, int64_t,      \
                                int64_t, int64_t, int64_t, T*);                              \
  template void conv_cplx_forward<T>(const std::complex<T>*, const std::complex<T>*, int64_t, \
                                     int64_t, int64_t, int64_t, int64_t, int64_t, int64_t,   \
                                     std::complex<T>*);
ORVANE_CONV_INST(float)
ORVANE_CONV_INST(double)
#undef ORVANE_CONV_INST

}  // namespace orvane::cpu
