// Forward FFT convolution: pad, transform every row in one batched call, take
// the spectrum product, invert, and copy out the requested window.
#include "cpu/ops/conv.h"

#include <cstring>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/fft/fft.h"
#include "cpu/ops/conv_util.h"

namespace orvane::cpu {

using conv_detail::place_row;
using conv_detail::scratch_count;
using conv_detail::spectrum_mul;

template <typename T>
void conv_pad_rows(const T* x, int64_t rows, int64_t len, int64_t nf, T* out) {
  parallel_for(rows, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) place_row(x + r * len, len, 0, nf, out + r * nf);
  });
}

namespace {

// Kernel rows that are actually read: all of them when paired row by row,
// otherwise only the first.
inline int64_t paired_rows(int64_t R, int64_t Rb) { return Rb == R ? R : 1; }

template <typename E>
void copy_window(const E* full, int64_t R, int64_t nf, int64_t start, int64_t outlen, E* y) {
  if (outlen == 0) return;
  parallel_for(R, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      std::memcpy(static_cast<void*>(y + r * outlen), full + r * nf + start,
                  size_t(outlen) * sizeof(E));
  });
}

template <typename C>
void multiply_rows(C* Fa, const C* Fb, int64_t R, bool paired, int64_t bins) {
  parallel_for(R, 1, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) spectrum_mul(Fa + r * bins, Fb + (paired ? r * bins : 0), bins);
  });
}

}  // namespace

template <typename T>
void conv_forward(const T* a, const T* b, int64_t R, int64_t Rb, int64_t n, int64_t m,
                  int64_t nf, int64_t start, int64_t outlen, T* y) {
  using C = std::complex<T>;
  if (R <= 0 || outlen <= 0) return;
  const int64_t nb = nf / 2 + 1;
  const int64_t Rk = paired_rows(R, Rb);
  HostBufT<T> pa(scratch_count<T>(R, nf)), pb(scratch_count<T>(Rk, nf));
  HostBufT<C> Fa(scratch_count<C>(R, nb)), Fb(scratch_count<C>(Rk, nb));
  conv_pad_rows(a, R, n, nf, pa.data());
  conv_pad_rows(b, Rk, m, nf, pb.data());
  cpu_engine::rfft<T>(pa.data(), Fa.data(), R, int(nf));
  cpu_engine::rfft<T>(pb.data(), Fb.data(), Rk, int(nf));
  multiply_rows(Fa.data(), Fb.data(), R, Rk == R, nb);
  // The padded rows are no longer needed: the inverse lands there.
  cpu_engine::irfft<T>(Fa.data(), pa.data(), R, int(nf));
  copy_window(pa.data(), R, nf, start, outlen, y);
}

template <typename T>
void conv_cplx_forward(const std::complex<T>* a, const std::complex<T>* b, int64_t R,
                       int64_t Rb, int64_t n, int64_t m, int64_t nf, int64_t start,
                       int64_t outlen, std::complex<T>* y) {
  using C = std::complex<T>;
  if (R <= 0 || outlen <= 0) return;
  const int64_t Rk = paired_rows(R, Rb);
  HostBufT<C> pa(scratch_count<C>(R, nf)), pb(scratch_count<C>(Rk, nf));
  HostBufT<C> Fa(scratch_count<C>(R, nf)), Fb(scratch_count<C>(Rk, nf));
  conv_pad_rows(a, R, n, nf, pa.data());
  conv_pad_rows(b, Rk, m, nf, pb.data());
  cpu_engine::fft_c2c<T>(pa.data(), Fa.data(), R, int(nf), false);
  cpu_engine::fft_c2c<T>(pb.data(), Fb.data(), Rk, int(nf), false);
  multiply_rows(Fa.data(), Fb.data(), R, Rk == R, nf);
  cpu_engine::fft_c2c<T>(Fa.data(), pa.data(), R, int(nf), true);
  copy_window(pa.data(), R, nf, start, outlen, y);
}

// Shared with the backward pass.
template void conv_pad_rows<float>(const float*, int64_t, int64_t, int64_t, float*);
template void conv_pad_rows<double>(const double*, int64_t, int64_t, int64_t, double*);
template void conv_pad_rows<std::complex<float>>(const std::complex<float>*, int64_t, int64_t,
                                                 int64_t, std::complex<float>*);
template void conv_pad_rows<std::complex<double>>(const std::complex<double>*, int64_t, int64_t,
                                                  int64_t, std::complex<double>*);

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
