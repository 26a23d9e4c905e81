// Arithmetic of the real split (Z -> bins) and merge (bins -> Z) for one
// pair of bins k and m-k, in vector form (lane c: k+c and m-k-c) and in
// scalar form (the bins next to m/2).  The split and merge sweeps and the
// sweeps that fuse them into the complex FFT all go through these, so that
// every bin gets the same operations whichever sweep computes it.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine {

// The split twiddles of bins k+c (c < VC) as cosines and sines, each
// twice (cvec::cmulv form).  Vectors of bins start one past a multiple of
// VC, so that in the derived form (twiddle.h) all their lanes share the high
// factor h = (k-1)/L: each bin gets the same twiddle in whatever vector it
// falls (a lone bin may start a vector anywhere; its lane 0 counts).
template <typename T>
struct SplitW {
  cvec<T> c, s;
};

// The fields of a SplitTw that split_w reads, held by value: a loop that
// also stores vectors (stores that may alias anything) keeps them in
// registers instead of loading them again after every store.
template <typename T>
struct SplitTab {
  const T* w;
  const T* hi;
  int shift;
  int lo_bins;
  explicit SplitTab(const SplitTw<T>& st)
      : w(st.w.data()), hi(st.hi.data()), shift(st.shift), lo_bins(st.lo_bins) {}
};

template <typename T>
[[gnu::always_inline]] inline SplitW<T> split_w(const SplitTab<T>& st, int k) {
  using V = cvec<T>;
  SplitW<T> r;
  if (st.shift == 0) {
    V::dup_cs(st.w + 2 * static_cast<ptrdiff_t>(k), r.c.v, r.s.v);
    return r;
  }
  const int h = (k - 1) >> st.shift;
  const ptrdiff_t i = 2 * static_cast<ptrdiff_t>(k - (h << st.shift));
  const T* hw = st.hi + 2 * h;
  V::twmul(V::load(st.w + i).v, V::load(st.w + 2 * st.lo_bins + i).v, V::bcast(hw[0]),
           V::bcast(hw[1]), r.c.v, r.s.v);
  return r;
}

// The same for a table read in place (outside the loops).
template <typename T>
[[gnu::always_inline]] inline SplitW<T> split_w(const SplitTw<T>& st, int k) {
  return split_w(SplitTab<T>(st), k);
}

// The split twiddle of bin k alone (interleaved cos, -sin into w), for the
// bins next to m/2 that take the scalar forms.
template <typename T>
[[gnu::noinline]] inline void split_w1(const SplitTw<T>& st, int k, T* w) {
  if (st.shift == 0) {
    w[0] = st.w[2 * static_cast<size_t>(k)];
    w[1] = st.w[2 * static_cast<size_t>(k) + 1];
    return;
  }
  const int h = (k - 1) >> st.shift;
  const size_t i = 2 * static_cast<size_t>(k - (h << st.shift));
  const T c = st.w[i], s = st.w[2 * static_cast<size_t>(st.lo_bins) + i];
  const T hc = st.hi[2 * static_cast<size_t>(h)], hs = st.hi[2 * static_cast<size_t>(h) + 1];
  w[0] = c * hc - s * hs;
  w[1] = c * hs + s * hc;
}

// zk: Z_(k+c), zn: Z_(m-k-c), w: split twiddles of bins k+c.  yk: X_(k+c),
// yn: X_(m-k-c).
//
// With E = (zk + conj zn)/2 and O = (zn - conj zk)/2 swapped (re, im), yk =
// E + w*O and yn = conj(E - w*O).  The halving goes in first, exactly (a
// power of two), through fused multiply-adds whose products are exact, and
// the conjugate of yn rides on a multiply-add by (1, -1): nine operations a
// vector instead of thirteen, every lane rounded as (E + w*O)/2 would be
// (the same bits for all but subnormal values).
template <typename T>
inline void split_lanes(cvec<T> zk, cvec<T> zn, const SplitW<T>& w, cvec<T>& yk, cvec<T>& yn) {
  using V = cvec<T>;
  const V znh = zn.scaled(T(0.5));
  const V e(V::fmsubadd(zk.v, V::bcast(T(0.5)), znh.v));
  const V o = V(V::fmadd(zk.v, V::alt(T(-0.5), T(0.5)), znh.v)).swapri();
  const V wo = V::cmulv(o, w.c.v, w.s.v);
  yk = e + wo;
  yn = V(V::fmaddsub(e.v, V::alt(T(1), T(-1)), wo.v));
}

// The split of bins k0+i .. k0+i+VC-1 (yk) and of their mirrors (yn, lane c
// holding m-k0-i-c), with Z_(k0+i) at zk + 2i and Z_(m-k0-i) at zn - 2i.
template <typename T>
[[gnu::always_inline]] inline void split_vector_at(const T* zk, const T* zn,
                                                   const SplitTab<T>& tab, int k0, int i,
                                                   cvec<T>& yk, cvec<T>& yn) {
  using V = cvec<T>;
  split_lanes(V::load(zk + 2 * i), V::load(zn - 2 * (i + V::VC - 1)).rev(), split_w(tab, k0 + i),
              yk, yn);
}

// The bins k0 .. k0+cnt-1 and their mirrors in vector form (cnt a multiple
// of VC, k0 one past a multiple of VC, none above m/2): Z_(k0+i) at zk + 2i,
// Z_(m-k0-i) at zn - 2i, the bins to y (interleaved), streamed past the
// caches with nt.  Each vector to the place of its bins.
template <typename T>
inline void split_vectors_in_place(const T* zk, const T* zn, T* y, int m, const SplitTab<T>& tab,
                                   int k0, int cnt, bool nt) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  for (int i = 0; i < cnt; i += VC) {
    V yk, yn;
    split_vector_at(zk, zn, tab, k0, i, yk, yn);
    T* dk = y + 2 * static_cast<ptrdiff_t>(k0 + i);
    T* dn = y + 2 * static_cast<ptrdiff_t>(m - k0 - i - VC + 1);
    if (nt) {
      yk.store_nt(dk);
      yn.rev().store_nt(dn);
    } else {
      yk.store(dk);
      yn.rev().store(dn);
    }
  }
}

// As split_vectors_in_place, the stores of doubles aligned where they can be
// (below).
template <typename T>
inline void split_vectors(const T* zk, const T* zn, T* y, int m, const SplitTab<T>& tab, int k0,
                          int cnt, bool nt) {
  split_vectors_in_place(zk, zn, y, m, tab, k0, cnt, nt);
}

// Double bins stored plainly into an output on 16 bytes: the vectors of
// bins k, k+1 and of m-k-1, m-k take turns on the 32-byte boundaries, one
// of the two streams 16 bytes off them, and every other store of that one
// would cross a cache line.  Its stores go out on the boundaries instead,
// each joining the bins of two vectors (for the mirror stream, in place of
// its lane swap), its first and last bins alone: the same values in the
// same places.  Calls alternated in one process: real double rows of 2000
// to 8192 points 3-6 % faster, one core and eight threads.
template <>
inline void split_vectors<double>(const double* zk, const double* zn, double* y, int m,
                                  const SplitTab<double>& tab, int k0, int cnt, bool nt) {
  using V = cvec<double>;
  const auto at = [&](int i, V& yk, V& yn) { split_vector_at(zk, zn, tab, k0, i, yk, yn); };
  double* dk = y + 2 * static_cast<ptrdiff_t>(k0);      // bin k0
  double* dn = y + 2 * static_cast<ptrdiff_t>(m - k0);  // bin m - k0
  const auto off = [](const double* p) { return reinterpret_cast<uintptr_t>(p) % 32 != 0; };
  // (With m odd both streams are on the boundaries, or both off them.)
  if (nt || cnt <= 0 || reinterpret_cast<uintptr_t>(y) % 16 != 0 || off(dk) == off(dn - 2)) {
    split_vectors_in_place(zk, zn, y, m, tab, k0, cnt, nt);
    return;
  }
  V yk, yn;
  at(0, yk, yn);
  if (off(dk)) {
    // Bins k-1, k out together (k = k0+i > k0).
    _mm_storeu_pd(dk, _mm256_castpd256_pd128(yk.v));
    yn.rev().store(dn - 2);
    for (int i = 2; i < cnt; i += 2) {
      V nk, nn;
      at(i, nk, nn);
      _mm256_store_pd(dk + 2 * i - 2, _mm256_permute2f128_pd(yk.v, nk.v, 0x21));
      nn.rev().store(dn - 2 * (i + 1));
      yk = nk;
    }
    _mm_storeu_pd(dk + 2 * cnt - 2, _mm256_extractf128_pd(yk.v, 1));
    return;
  }
  // Bins m-k, m-k+1 out together (k = k0+i > k0); yn holds m-k in its low
  // lane, m-k-1 in its high one.
  yk.store(dk);
  _mm_storeu_pd(dn, _mm256_castpd256_pd128(yn.v));
  for (int i = 2; i < cnt; i += 2) {
    V nk, nn;
    at(i, nk, nn);
    nk.store(dk + 2 * i);
    _mm256_store_pd(dn - 2 * i, _mm256_permute2f128_pd(nn.v, yn.v, 0x30));
    yn = nn;
  }
  _mm_storeu_pd(dn - 2 * cnt + 2, _mm256_extractf128_pd(yn.v, 1));
}

// One pair in scalar form: zk = Z_k, zn = Z_(m-k) (2 values each), (wr, wi) =
// exp(-2 pi i k / 2m).
template <typename T>
[[gnu::noinline]] inline void split_pair(const T* zk, const T* zn, T wr, T wi,
                                         std::complex<T>& yk, std::complex<T>& yn) {
  const T zkr = zk[0], zki = zk[1], znr = zn[0], zni = zn[1];
  const T xer = (zkr + znr) * T(0.5), xei = (zki - zni) * T(0.5);
  const T xor_ = (zki + zni) * T(0.5), xoi = -(zkr - znr) * T(0.5);
  const T tr = xor_ * wr - xoi * wi, ti = xoi * wr + xor_ * wi;
  yk = std::complex<T>(xer + tr, xei + ti);
  yn = std::complex<T>(xer - tr, ti - xei);
}

// Bins 0 and m from Z_0.
template <typename T>
inline void split_edges(const T* z0, std::complex<T>& y0, std::complex<T>& ym) {
  y0 = std::complex<T>(z0[0] + z0[1], T(0));
  ym = std::complex<T>(z0[0] - z0[1], T(0));
}

// xk: X_(k+c), xm: X_(m-k-c), w as in split_lanes -> zk: Z_(k+c), zm:
// Z_(m-k-c) of the packed row (up to the factor of the inverse transform).
//
// With E = (xk + conj xm)/2, D = (xk - conj xm)/2 and v = conj(w)*D: zk =
// E + iv is addsub(E, v with re and im swapped) and zm = conj(E - iv) a
// multiply-add by (1, -1); halved first as in split_lanes (the same bits).
template <typename T>
inline void merge_lanes(cvec<T> xk, cvec<T> xm, const SplitW<T>& w, cvec<T>& zk,
                        cvec<T>& zm) {
  using V = cvec<T>;
  const auto half = V::bcast(T(0.5));
  const V xmh = xm.scaled(T(0.5));
  const V e(V::fmsubadd(xk.v, half, xmh.v));
  const V d(V::fmaddsub(xk.v, half, xmh.v));
  const V b = V::cmulv_conj(d, w.c.v, w.s.v).swapri();
  zk = V::addsub(e, b);
  zm = V(V::fmadd(e.v, V::alt(T(1), T(-1)), b.v));
}

// One pair in scalar form: xk = X_k, xm = X_(m-k), w = the split twiddle of
// k.  Writes zk then zm (the same place when k = m/2).
template <typename T>
[[gnu::noinline]] inline void merge_pair(const T* xk, const T* xm, const T* w, T* zk, T* zm) {
  const T xkr = xk[0], xki = xk[1], xmr = xm[0], xmi = xm[1];
  const T er = (xkr + xmr) * T(0.5), ei = (xki - xmi) * T(0.5);
  const T dr = (xkr - xmr) * T(0.5), di = (xki + xmi) * T(0.5);
  const T c = w[0], ns = -w[1];
  const T orr = dr * c - di * ns, oi = dr * ns + di * c;
  zk[0] = er - oi;
  zk[1] = ei + orr;
  zm[0] = er + oi;
  zm[1] = orr - ei;
}

// Z_0 from bins 0 and m (their imaginary parts ignored).
template <typename T>
inline void merge_edges(const T* x0, const T* xm, T* z0) {
  z0[0] = (x0[0] + xm[0]) * T(0.5);
  z0[1] = (x0[0] - xm[0]) * T(0.5);
}

}  // namespace orvane::cpu_engine
