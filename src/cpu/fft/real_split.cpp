// Split and merge steps of the real transforms, AVX2 over cvec.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "cpu/fft/c2c.h"
#include "cpu/fft/real.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine {

template <typename T>
int64_t split_units(int m) {
  const int mid = m / 2, VC = cvec<T>::VC;
  return (mid >= 1 + VC ? (mid - 1) / VC : 0) + 1;
}

template <typename T>
void rfft_split_part(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                     const SplitTw<T>& st, int64_t lo, int64_t hi, bool plain) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const bool nt = !plain && nt_stores_on();
  const int mid = m / 2;
  const int64_t total = split_units<T>(m);
  const int kvec = 1 + static_cast<int>(total - 1) * VC;  // first k of the scalar tail
  T* y = reinterpret_cast<T*>(yr);
  int k = 1 + static_cast<int>(lo) * VC;
  const int kend = static_cast<int>(std::min<int64_t>(1 + hi * VC, kvec));
  for (; k < kend; k += VC) {
    const V zk = V::load(z + 2 * k);
    const V zn = V::load(z + 2 * (m - k - VC + 1)).rev();
    const V e2 = V::addsub(zk, zn.neg());
    const V o2 = V::addsub(zn, zk).swapri();
    const V wo2 = V::cmulw(o2, st.w.data() + 2 * k);
    const V yk = (e2 + wo2).scaled(T(0.5));
    const V ymk = (e2 - wo2).scaled(T(0.5)).conj().rev();
    if (nt) {
      yk.store_nt(y + 2 * k);
      ymk.store_nt(y + 2 * (m - k - VC + 1));
    } else {
      yk.store(y + 2 * k);
      ymk.store(y + 2 * (m - k - VC + 1));
    }
  }
  if (hi < total) {
    if (nt) _mm_sfence();
    return;
  }
  yr[0] = std::complex<T>(z[0] + z[1], T(0));
  yr[m] = std::complex<T>(z[0] - z[1], T(0));
  for (k = kvec; k <= mid; ++k) {
    const int kn = m - k;
    const T wr = static_cast<T>(tw[k].real()), wi = static_cast<T>(tw[k].imag());
    const T zkr = z[2 * k], zki = z[2 * k + 1], znr = z[2 * kn], zni = z[2 * kn + 1];
    const T xer = (zkr + znr) * T(0.5), xei = (zki - zni) * T(0.5);
    const T xor_ = (zki + zni) * T(0.5), xoi = -(zkr - znr) * T(0.5);
    const T tr = xor_ * wr - xoi * wi, ti = xoi * wr + xor_ * wi;
    yr[k] = std::complex<T>(xer + tr, xei + ti);
    yr[kn] = std::complex<T>(xer - tr, ti - xei);
  }
  if (nt) _mm_sfence();
}

template <typename T>
void rfft_split(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                const SplitTw<T>& st, bool plain) {
  rfft_split_part(z, yr, m, tw, st, 0, split_units<T>(m), plain);
}

template <typename T>
void irfft_merge_part(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st,
                      int64_t lo, int64_t hi) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const int mid = m / 2;
  const int64_t total = split_units<T>(m);
  const int kvec = 1 + static_cast<int>(total - 1) * VC;
  const T* X = reinterpret_cast<const T*>(Xr);
  int k = 1 + static_cast<int>(lo) * VC;
  const int kend = static_cast<int>(std::min<int64_t>(1 + hi * VC, kvec));
  for (; k < kend; k += VC) {
    const V xk = V::load(X + 2 * k);
    const V xmv = V::load(X + 2 * (m - k - VC + 1)).rev();
    const V e2 = V::addsub(xk, xmv.neg());
    const V d2 = V::addsub(xk, xmv);
    const V wd = V::cmulw_conj(d2, st.w.data() + 2 * k);
    (e2 + wd.muli()).scaled(T(0.5)).store(zin + 2 * k);
    const V wd2 = V::cmulw(d2.conj(), st.w.data() + 2 * k);
    (e2.conj() + wd2.muli()).scaled(T(0.5)).rev().store(zin + 2 * (m - k - VC + 1));
  }
  if (hi < total) return;
  const T x0 = X[0], xm = X[2 * m];
  zin[0] = (x0 + xm) * T(0.5);
  zin[1] = (x0 - xm) * T(0.5);
  for (k = kvec; k <= mid; ++k) {
    const int kn = m - k;
    const T xkr = X[2 * k], xki = X[2 * k + 1], xmr = X[2 * kn], xmi = X[2 * kn + 1];
    const T er = (xkr + xmr) * T(0.5), ei = (xki - xmi) * T(0.5);
    const T dr = (xkr - xmr) * T(0.5), di = (xki + xmi) * T(0.5);
    const T c = st.w[2 * k], ns = -st.w[2 * k + 1];
    const T orr = dr * c - di * ns, oi = dr * ns + di * c;
    zin[2 * k] = er - oi;
    zin[2 * k + 1] = ei + orr;
    zin[2 * kn] = er + oi;
    zin[2 * kn + 1] = orr - ei;
  }
}

template <typename T>
void irfft_merge(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st) {
  irfft_merge_part(Xr, zin, m, st, 0, split_units<T>(m));
}

template int64_t split_units<float>(int);
template int64_t split_units<double>(int);
template void rfft_split_part<float>(const float*, std::complex<float>*, int,
                                     const std::complex<double>*, const SplitTw<float>&,
                                     int64_t, int64_t, bool);
template void rfft_split_part<double>(const double*, std::complex<double>*, int,
                                      const std::complex<double>*, const SplitTw<double>&,
                                      int64_t, int64_t, bool);
template void irfft_merge_part<float>(const std::complex<float>*, float*, int,
                                      const SplitTw<float>&, int64_t, int64_t);
template void irfft_merge_part<double>(const std::complex<double>*, double*, int,
                                       const SplitTw<double>&, int64_t, int64_t);
template void rfft_split<float>(const float*, std::complex<float>*, int,
                                const std::complex<double>*, const SplitTw<float>&, bool);
template void rfft_split<double>(const double*, std::complex<double>*, int,
                                 const std::complex<double>*, const SplitTw<double>&, bool);
template void irfft_merge<float>(const std::complex<float>*, float*, int,
                                 const SplitTw<float>&);
template void irfft_merge<double>(const std::complex<double>*, double*, int,
                                  const SplitTw<double>&);

}  // namespace orvane::cpu_engine
