// Split and merge steps of the real transforms, AVX2 over cvec.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "cpu/fft/c2c.h"
#include "cpu/fft/real.h"
#include "cpu/fft/split_kernels.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine {

// Converts between the spectrum of a packed half-length complex row of m points and the m + 1 bins
// of its real row, pairing point k with m - k. The work is cut into units so that callers can
// share a row: each unit but the last is one vector of k with its mirror, and the last takes bins
// 0 and m and the scalar tail up to m/2. The part functions run units lo to hi - 1, and the
// whole-row forms pass the full range. For double and m = 16 there are 7 / 2 + 1 = 4 units.
template <typename T>
int64_t split_units(int m) {
  const int mid = m / 2, VC = cvec<T>::VC;
  return (mid >= 1 + VC ? (mid - 1) / VC : 0) + 1;
}

// First k left to the scalar loop. Doubles with m = 16 give 1 + 3 * 2 = 7, so vectors cover 1 to 6
// and scalars 7 and 8; a short row gives 1 and is all scalar.
template <typename T>
int split_kvec(int m) {
  return 1 + static_cast<int>(split_units<T>(m) - 1) * cvec<T>::VC;
}

template <typename T>
void rfft_split_part(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                     const SplitTw<T>& st, int64_t lo, int64_t hi, bool plain) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const bool nt = !plain && nt_stores_on();
  const int mid = m / 2;
  const int64_t total = split_units<T>(m);
  const int kvec = split_kvec<T>(m);
  T* y = reinterpret_cast<T*>(yr);
  int k = 1 + static_cast<int>(lo) * VC;
  // The last unit holds no vector, so the clamp to kvec keeps hi == total from running past the
  // vector range.
  const int kend = static_cast<int>(std::min<int64_t>(1 + hi * VC, kvec));
  const SplitTab<T> tab(st);
  if (k < kend) split_vectors(z + 2 * k, z + 2 * (m - k), y, m, tab, k, kend - k, nt);
  if (hi < total) {
    // Streaming stores are weakly ordered, so each exit fences before another thread may read
    // these bins.
    if (nt) _mm_sfence();
    return;
  }
  split_edges(z, yr[0], yr[m]);
  // For even m the last k is its own mirror, and both outputs land on one bin.
  for (k = kvec; k <= mid; ++k) {
    const int kn = m - k;
    split_pair(z + 2 * k, z + 2 * kn, static_cast<T>(tw[k].real()),
               static_cast<T>(tw[k].imag()), yr[k], yr[kn]);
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
  const int kvec = split_kvec<T>(m);
  const T* X = reinterpret_cast<const T*>(Xr);
  int k = 1 + static_cast<int>(lo) * VC;
  const int kend = static_cast<int>(std::min<int64_t>(1 + hi * VC, kvec));
  const SplitTab<T> tab(st);
  for (; k < kend; k += VC) {
    V zk, zm;
    // The mirror vector is loaded from its lowest bin and reversed: with m = 16 and doubles, k = 3
    // loads bins 12 and 13 and pairs 3 with 13, 4 with 12.
    merge_lanes(V::load(X + 2 * k), V::load(X + 2 * (m - k - VC + 1)).rev(), split_w(tab, k), zk,
                zm);
    zk.store(zin + 2 * k);
    zm.rev().store(zin + 2 * (m - k - VC + 1));
  }
  // Edges and tail belong to the last unit, so exactly one of the ranges sharing a row writes
  // them.
  if (hi < total) return;
  merge_edges(X, X + 2 * m, zin);
  for (k = kvec; k <= mid; ++k) {
    const int kn = m - k;
    T w[2];
    split_w1(st, k, w);
    merge_pair(X + 2 * k, X + 2 * kn, w, zin + 2 * k, zin + 2 * kn);
  }
}

template <typename T>
void irfft_merge(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st) {
  irfft_merge_part(Xr, zin, m, st, 0, split_units<T>(m));
}

// The templates are defined in this source file, so other files can link just the types
// instantiated here.
template int64_t split_units<float>(int);
template int64_t split_units<double>(int);
template int split_kvec<float>(int);
template int split_kvec<double>(int);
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
