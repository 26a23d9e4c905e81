// Register kernels of the short rows, shared by short_rows.cpp (which runs
// them over a batch) and the files that instantiate them.
//
// Each kernel is a single function: its butterflies are inlined into it and
// every loop over points is unrolled, so the compiler allocates the vectors
// of a group across the whole transform; called butterflies passed every
// point through memory twice and recomputed table indices at run time.
//
// Short-row kernels: n = R1 * M as one Cooley-Tukey step, M again so down
// to a single radix. Input point M*a + b goes to the radix-R1 butterfly of
// column b; its output k1 is twiddled by w^(k1*b) and goes with the other
// columns into the M-point DFT of row k1, whose output k2 is point
// k1 + R1*k2.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "cpu/fft/row_passes.h"
#include "cpu/fft/twiddle.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine::short_kernels {

constexpr int kMaxShort = 64;
// Values of T in the rows of one group of any kernel (at most four rows of
// at most 2 * kMaxShort + 2 values).
constexpr int kMaxGroup = 4 * (2 * kMaxShort + 2);

// Point k of the VC rows starting at p (rows ld values of T apart) as one
// vector, and back.
inline cvec<double> load_rows(const double* p, int64_t ld) {
  return cvec<double>(_mm256_loadu2_m128d(p + ld, p));
}
inline void store_rows(double* p, int64_t ld, cvec<double> v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128(v.v));
  _mm_storeu_pd(p + ld, _mm256_extractf128_pd(v.v, 1));
}
inline cvec<float> load_rows(const float* p, int64_t ld) {
  const __m128 lo = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))),
                                 reinterpret_cast<const __m64*>(p + ld));
  const __m128 hi =
      _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 2 * ld))),
                   reinterpret_cast<const __m64*>(p + 3 * ld));
  return cvec<float>(_mm256_set_m128(hi, lo));
}
inline void store_rows(float* p, int64_t ld, cvec<float> v) {
  const __m128 lo = _mm256_castps256_ps128(v.v), hi = _mm256_extractf128_ps(v.v, 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + ld), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * ld), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * ld), hi);
}

// a - b in the odd lanes (imaginary parts), a + b in the even ones: the
// mirror of cvec::addsub, as one fused multiply-add by one (exact).
inline cvec<double> subadd(cvec<double> a, cvec<double> b) {
  return cvec<double>(_mm256_fmsubadd_pd(a.v, _mm256_set1_pd(1.0), b.v));
}
inline cvec<float> subadd(cvec<float> a, cvec<float> b) {
  return cvec<float>(_mm256_fmsubadd_ps(a.v, _mm256_set1_ps(1.f), b.v));
}

// Half the conjugate of v (exact but for the halving).
inline cvec<double> half_conj(cvec<double> v) {
  return cvec<double>(_mm256_mul_pd(v.v, _mm256_setr_pd(0.5, -0.5, 0.5, -0.5)));
}
inline cvec<float> half_conj(cvec<float> v) {
  return cvec<float>(
      _mm256_mul_ps(v.v, _mm256_setr_ps(0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f)));
}

// Points k and k+1 of the four float rows at p as two vectors, from one
// 16-byte load per row: rows 0 and 2 share a register, rows 1 and 3 the
// other, and one 64-bit unpack each gives the points. Half the loads and a
// third of the shuffles of two load_rows calls.
inline void load_row_pair(const float* p, int64_t ld, cvec<float>& a, cvec<float>& b) {
  const __m256d r02 = _mm256_castps_pd(_mm256_loadu2_m128(p + 2 * ld, p));
  const __m256d r13 = _mm256_castps_pd(_mm256_loadu2_m128(p + 3 * ld, p + ld));
  a = cvec<float>(_mm256_castpd_ps(_mm256_unpacklo_pd(r02, r13)));
  b = cvec<float>(_mm256_castpd_ps(_mm256_unpackhi_pd(r02, r13)));
}

// Points 0 .. nr-1 of the VC rows at p (rows ld values of T apart).
inline void load_points(const double* p, int64_t ld, cvec<double>* v, int nr) {
  for (int k = 0; k < nr; ++k) v[k] = load_rows(p + 2 * k, ld);
}
inline void load_points(const float* p, int64_t ld, cvec<float>* v, int nr) {
  int k = 0;
  for (; k + 2 <= nr; k += 2) load_row_pair(p + 2 * k, ld, v[k], v[k + 1]);
  if (k < nr) v[k] = load_rows(p + 2 * k, ld);
}

// cos(2*pi*q/P) and, signed for the direction, sin(2*pi*q/P), q < P, each
// as a whole vector so that the multiply-adds take it straight from memory
// (a broadcast per use would cost a load of its own).
template <typename T>
struct alignas(32) Lanes {
  T v[32 / sizeof(T)];
};
template <typename T, int P, bool INV>
const Lanes<T>* prime_roots() {
  static const auto tab = [] {
    std::array<Lanes<T>, 2 * P> t{};
    for (int q = 0; q < P; ++q) {
      const std::complex<double> w = twiddle_cache(P)[q];  // exp(-2*pi*i*q/P)
      for (T& c : t[q].v) c = T(w.real());
      for (T& s : t[P + q].v) s = T(INV ? -w.imag() : w.imag());
    }
    return t;
  }();
  return tab.data();
}

// a * c + b with c a vector of equal lanes.
inline cvec<double> fma_lanes(cvec<double> a, const Lanes<double>& c, cvec<double> b) {
  return cvec<double>(_mm256_fmadd_pd(a.v, _mm256_load_pd(c.v), b.v));
}
inline cvec<float> fma_lanes(cvec<float> a, const Lanes<float>& c, cvec<float> b) {
  return cvec<float>(_mm256_fmadd_ps(a.v, _mm256_load_ps(c.v), b.v));
}
inline cvec<double> mul_lanes(cvec<double> a, const Lanes<double>& c) {
  return cvec<double>(_mm256_mul_pd(a.v, _mm256_load_pd(c.v)));
}
inline cvec<float> mul_lanes(cvec<float> a, const Lanes<float>& c) {
  return cvec<float>(_mm256_mul_ps(a.v, _mm256_load_ps(c.v)));
}

// Odd prime P: inputs folded into sums a_j and differences d_j of the
// points j and P - j; y_k = b_k + i*e_k and y_(P-k) = b_k - i*e_k with
// b_k = x_0 + sum cos * a_j and e_k = sum sin * d_j. The loops are unrolled
// so that every table index is a constant: left to the compiler, the
// butterfly kept its loops and computed (j*k) % P at run time.
// With the real and imaginary parts of d_j swapped, e_k comes out swapped,
// and b_k +- i*e_k are one add-subtract each.
template <typename T, int P, bool INV>
inline void bf_prime(const cvec<T>* x, cvec<T>* y) {
  using V = cvec<T>;
  constexpr int H = (P - 1) / 2;
  const Lanes<T>* cs = prime_roots<T, P, INV>();
  V a[H + 1], d[H + 1];
  V sum = x[0];
#pragma GCC unroll 16
  for (int j = 1; j <= H; ++j) {
    a[j] = x[j] + x[P - j];
    d[j] = (x[j] - x[P - j]).swapri();
    sum = sum + a[j];
  }
  y[0] = sum;
#pragma GCC unroll 16
  for (int k = 1; k <= H; ++k) {
    V b = x[0];
    V e = mul_lanes(d[1], cs[P + k]);
#pragma GCC unroll 16
    for (int j = 1; j <= H; ++j) b = fma_lanes(a[j], cs[(j * k) % P], b);
#pragma GCC unroll 16
    for (int j = 2; j <= H; ++j) e = fma_lanes(d[j], cs[P + (j * k) % P], e);
    y[k] = V::addsub(b, e);
    y[P - k] = subadd(b, e);
  }
}

// The butterflies of the row engine, with radix 1 (a copy), radix 8 and
// the odd primes 11, 13 and 17.
template <typename T, int R, bool INV>
inline void dft(const cvec<T>* x, cvec<T>* y) {
  const auto im = cvec<T>::imask(INV);
  if constexpr (R == 1) {
    y[0] = x[0];
  } else if constexpr (R == 8) {
    radix8_first_bf<T>(x, y, im, INV);
  } else if constexpr (R > 8) {
    bf_prime<T, R, INV>(x, y);
  } else {
    Butterfly<T, R>{im, INV}(x, y);
  }
}

// Real values: point k of the VC rows as (x, 0) values, and the real parts
// of a vector back to the rows.
inline cvec<double> load_real_rows(const double* p, int64_t ld) {
  return cvec<double>(_mm256_set_m128d(_mm_load_sd(p + ld), _mm_load_sd(p)));
}
inline void store_real_rows(double* p, int64_t ld, cvec<double> v) {
  _mm_store_sd(p, _mm256_castpd256_pd128(v.v));
  _mm_store_sd(p + ld, _mm256_extractf128_pd(v.v, 1));
}
inline cvec<float> load_real_rows(const float* p, int64_t ld) {
  const __m128 lo = _mm_movelh_ps(_mm_load_ss(p), _mm_load_ss(p + ld));
  const __m128 hi = _mm_movelh_ps(_mm_load_ss(p + 2 * ld), _mm_load_ss(p + 3 * ld));
  return cvec<float>(_mm256_set_m128(hi, lo));
}
inline void store_real_rows(float* p, int64_t ld, cvec<float> v) {
  const __m128 lo = _mm256_castps256_ps128(v.v), hi = _mm256_extractf128_ps(v.v, 1);
  _mm_store_ss(p, lo);
  _mm_store_ss(p + ld, _mm_movehl_ps(lo, lo));
  _mm_store_ss(p + 2 * ld, hi);
  _mm_store_ss(p + 3 * ld, _mm_movehl_ps(hi, hi));
}

// The real parts in the even lanes, zeros in the odd ones.
inline cvec<double> real_part(cvec<double> v) {
  return cvec<double>(_mm256_blend_pd(v.v, _mm256_setzero_pd(), 0xA));
}
inline cvec<float> real_part(cvec<float> v) {
  return cvec<float>(_mm256_blend_ps(v.v, _mm256_setzero_ps(), 0xAA));
}
// (re a, re b) from the even lanes of a and b.
inline cvec<double> even_pair(cvec<double> a, cvec<double> b) {
  return cvec<double>(_mm256_blend_pd(a.v, _mm256_movedup_pd(b.v), 0xA));
}
inline cvec<float> even_pair(cvec<float> a, cvec<float> b) {
  return cvec<float>(_mm256_blend_ps(a.v, _mm256_moveldup_ps(b.v), 0xAA));
}

// One twiddle in every lane: cosine and sine.
template <typename T>
struct TwE {
  alignas(32) T c[8];
  alignas(32) T s[8];
};

// Twiddles of a length n = R1 * R2 * ...: level by level (n, n/R1, ...),
// for k1*M + b (M the level's length over its radix) the twiddle w^(k1*b)
// of the level's length; for the real kernels of length 2n also
// exp(-2*pi*i*k/(2n)), k <= n, and its conjugate.
template <typename T>
struct ShortTw {
  TwE<T> lv[2 * kMaxShort];
  TwE<T> h[kMaxShort + 1];
  TwE<T> hc[kMaxShort + 1];
};

template <typename T>
void set_tw(TwE<T>& e, std::complex<double> w) {
  for (int l = 0; l < 8; ++l) {
    e.c[l] = T(w.real());
    e.s[l] = T(w.imag());
  }
}

template <typename T>
void fill_tw(ShortTw<T>& tw, const int* f, bool inverse, bool half) {
  int len = 1, nf = 0;
  while (nf < 4 && f[nf]) len *= f[nf++];
  const int n = len;
  TwE<T>* e = tw.lv;
  for (int i = 0; i < nf; ++i) {
    const int m = len / f[i];
    const std::complex<double>* w = twiddle_cache(len).data();
    for (int k1 = 0; k1 < f[i]; ++k1)
      for (int b = 0; b < m; ++b) {
        const std::complex<double> v = w[(k1 * b) % len];
        set_tw(e[k1 * m + b], inverse ? std::conj(v) : v);
      }
    e += len;
    len = m;
  }
  if (!half) return;
  const std::complex<double>* w2 = twiddle_cache(2 * n).data();
  for (int k = 0; k <= n; ++k) {
    set_tw(tw.h[k], w2[k]);
    set_tw(tw.hc[k], std::conj(w2[k]));
  }
}

// The whole DFT of length R1 * Rs...: input point i from in(i), output
// point k to out(k, value), both in natural order; tw points at the twiddles
// of this level. The first radix's butterflies take their points straight
// from in and the last level's results go straight to out, so a kernel that
// reads and writes the rows there keeps no copy of them on the stack.
template <typename T, bool INV, int R1, int... Rs, typename In, typename Out>
inline void dft_points(const In& in, const Out& out, const TwE<T>* tw) {
  using V = cvec<T>;
  if constexpr (sizeof...(Rs) == 0) {
    V g[R1], o[R1];
    #pragma GCC unroll 64
    for (int a = 0; a < R1; ++a) g[a] = in(a);
    dft<T, R1, INV>(g, o);
    #pragma GCC unroll 64
    for (int k = 0; k < R1; ++k) out(k, o[k]);
  } else {
    constexpr int M = (Rs * ...);
    V t[R1 * M];
    #pragma GCC unroll 64
    for (int b = 0; b < M; ++b) {
      V g[R1], o[R1];
      #pragma GCC unroll 64
      for (int a = 0; a < R1; ++a) g[a] = in(M * a + b);
      dft<T, R1, INV>(g, o);
      #pragma GCC unroll 64
      for (int k1 = 0; k1 < R1; ++k1)
        t[k1 * M + b] = (k1 && b) ? V::cmul(o[k1], tw[k1 * M + b].c, tw[k1 * M + b].s) : o[k1];
    }
    #pragma GCC unroll 64
    for (int k1 = 0; k1 < R1; ++k1)
      dft_points<T, INV, Rs...>([&](int i) { return t[k1 * M + i]; },
                               [&](int k2, V v) { out(k1 + R1 * k2, v); }, tw + R1 * M);
  }
}

// Kernels: VC rows from x (rows ldx values of T apart) to y (ldy apart).
template <typename T>
using Kernel = void (*)(const T*, T*, int64_t, int64_t, T, const ShortTw<T>&);

enum class Kind { C2C, R2C, C2R, R2CHalf, C2RHalf };

// Writes the NR result vectors of a group, point k at y + 2*k of each row.
// With S the points leave as non-temporal 16-byte stores (double: one point;
// float: points k and k+1 of a row), row after row so that each row's lines
// fill one after the other; this needs rows on 16-byte boundaries.
template <typename T, bool S>
inline void put_rows(T* y, int64_t ldy, const cvec<T>* res, int nr) {
  if constexpr (std::is_same_v<T, double>) {
    if constexpr (!S) {
      #pragma GCC unroll 64
      for (int k = 0; k < nr; ++k) store_rows(y + 2 * k, ldy, res[k]);
    } else {
      #pragma GCC unroll 64
      for (int k = 0; k < nr; ++k) _mm_stream_pd(y + 2 * k, _mm256_castpd256_pd128(res[k].v));
      #pragma GCC unroll 64
      for (int k = 0; k < nr; ++k) _mm_stream_pd(y + ldy + 2 * k, _mm256_extractf128_pd(res[k].v, 1));
    }
  } else {
    // Points k and k+1 of each row as one 16-byte piece: the unpacks undo
    // those of load_row_pair.
    constexpr int kMaxPairs = kMaxShort / 2 + 1;
    __m256d lo[kMaxPairs], hi[kMaxPairs];
    const int np = nr / 2;
    #pragma GCC unroll 64
    for (int j = 0; j < np; ++j) {
      const __m256d a = _mm256_castps_pd(res[2 * j].v), b = _mm256_castps_pd(res[2 * j + 1].v);
      lo[j] = _mm256_unpacklo_pd(a, b);  // rows 0 and 2
      hi[j] = _mm256_unpackhi_pd(a, b);  // rows 1 and 3
    }
    if constexpr (!S) {
      #pragma GCC unroll 64
      for (int j = 0; j < np; ++j) {
        _mm256_storeu2_m128d(reinterpret_cast<double*>(y + 2 * ldy + 4 * j), reinterpret_cast<double*>(y + 4 * j), lo[j]);
        _mm256_storeu2_m128d(reinterpret_cast<double*>(y + 3 * ldy + 4 * j), reinterpret_cast<double*>(y + ldy + 4 * j), hi[j]);
      }
    } else {
      #pragma GCC unroll 64
      for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 4 * j), _mm256_castpd256_pd128(lo[j]));
      #pragma GCC unroll 64
      for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + ldy + 4 * j), _mm256_castpd256_pd128(hi[j]));
      #pragma GCC unroll 64
      for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 2 * ldy + 4 * j), _mm256_extractf128_pd(lo[j], 1));
      #pragma GCC unroll 64
      for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 3 * ldy + 4 * j), _mm256_extractf128_pd(hi[j], 1));
    }
    if (2 * np < nr) store_rows(y + 4 * np, ldy, res[2 * np]);
  }
}

// Double rows with plain stores are read and written point by point where
// the transform takes and gives them: a copy of the group on the stack (in
// and out) cost a store and a load per point each way, and the kernel then
// waited at its end for the output lines it had not claimed (measured in
// L2, rows of 60 and 64: 129-153 ns a row against 75). Streamed rows keep
// the copies (read in place, rows of 15 from memory ran 35-75 % slower), and
// so do float rows: two points of a row share one load and one store there.
template <typename T, Kind K, bool INV, bool S, int... R>
__attribute__((flatten)) void kernel(const T* x, T* y, int64_t ldx, int64_t ldy, T scale, const ShortTw<T>& tw) {
  using V = cvec<T>;
  constexpr int N = (R * ...);
  constexpr bool kInPlace = std::is_same_v<T, double> && !S;
  V in[N], out[N + 1];
  // Point i of complex rows (kinds C2C and R2CHalf).
  if constexpr (!kInPlace && (K == Kind::C2C || K == Kind::R2CHalf)) load_points(x, ldx, in, N);
  const auto points = [&](int i) {
    if constexpr (kInPlace) return load_rows(x + 2 * i, ldx);
    else return in[i];
  };
  // Result k: to the rows, or to out for put_rows.
  const auto result = [&](int k, V v) {
    if constexpr (kInPlace) store_rows(y + 2 * k, ldy, v);
    else out[k] = v;
  };
  const auto finish = [&](int nr) {
    if constexpr (!kInPlace) put_rows<T, S>(y, ldy, out, nr);
  };
  const auto in_array = [&](int i) { return in[i]; };
  if constexpr (K == Kind::C2C) {
    dft_points<T, INV, R...>(points, [&](int k, V v) { result(k, INV ? v.scaled(scale) : v); },
                             tw.lv);
    finish(N);
  } else if constexpr (K == Kind::R2C) {
    // Real rows of N values -> bins 0 .. N/2.
    dft_points<T, false, R...>([&](int i) { return load_real_rows(x + i, ldx); },
                               [&](int k, V v) { if (k <= N / 2) result(k, v); }, tw.lv);
    finish(N / 2 + 1);
  } else if constexpr (K == Kind::C2R) {
    // Bins 0 .. N/2 -> their Hermitian extension -> real rows of N values.
    load_points(x, ldx, in, N / 2 + 1);
    in[0] = real_part(in[0]);
    if (N % 2 == 0) in[N / 2] = real_part(in[N / 2]);
    #pragma GCC unroll 64
    for (int k = 1; k < N - k; ++k) in[N - k] = in[k].conj();
    dft_points<T, true, R...>(
        in_array, [&](int k, V v) { store_real_rows(y + k, ldy, v.scaled(scale)); }, tw.lv);
  } else if constexpr (K == Kind::R2CHalf) {
    // Real rows of 2N values as N complex values; the spectrum Z of those
    // is split into bins 0 .. N of the real rows:
    // X_k = (Z_k + conj Z_(N-k) - i w^k (Z_k - conj Z_(N-k))) / 2.
    // Bins k and N-k share their sums and product: with a and d those of
    // bin k and wd = w^k d, X_(N-k) = conj(a + i wd) / 2 (w^(N-k) is
    // -conj w^k), half the complex products and conjugations of each bin
    // on its own.
    V z[N];
    dft_points<T, false, R...>(points, [&](int k, V v) { z[k] = v; }, tw.lv);
    const V zs = z[0].swapri();
    result(0, real_part(z[0] + zs));
    #pragma GCC unroll 64
    for (int k = 1; 2 * k <= N; ++k) {
      // a = Z_k + conj Z_(N-k), d = Z_k - conj Z_(N-k).
      const V a = subadd(z[k], z[N - k]), d = V::addsub(z[k], z[N - k]);
      // wd with its parts swapped: a -+ i wd is a (+-, -+) wd swapped.
      const V p = V::cmul(d, tw.h[k].c, tw.h[k].s).swapri();
      result(k, subadd(a, p).scaled(T(0.5)));
      if (2 * k < N) result(N - k, half_conj(V::addsub(a, p)));
    }
    result(N, real_part(z[0] - zs));
    finish(N + 1);
  } else {
    // Bins 0 .. N of real rows of 2N values -> Z -> N complex values:
    // Z_k = (E + i*O) / 2 with E = X_k + conj X_(N-k), O = conj(w^k) (X_k - conj X_(N-k)).
    // Z_(N-k) = conj(E - i*O) / 2 from bin k's E and O, as in R2CHalf.
    V bins[N + 1];
    load_points(x, ldx, bins, N + 1);
    const V x0 = bins[0], xm = bins[N];
    in[0] = even_pair(x0 + xm, x0 - xm).scaled(T(0.5));
    #pragma GCC unroll 64
    for (int k = 1; 2 * k <= N; ++k) {
      const V e = subadd(bins[k], bins[N - k]), d = V::addsub(bins[k], bins[N - k]);
      const V p = V::cmul(d, tw.hc[k].c, tw.hc[k].s).swapri();
      in[k] = V::addsub(e, p).scaled(T(0.5));
      if (2 * k < N) in[N - k] = half_conj(subadd(e, p));
    }
    dft_points<T, true, R...>(in_array, [&](int k, V v) { result(k, v.scaled(scale)); }, tw.lv);
    finish(N);
  }
}

// The lengths of the kernels and their radices, largest first where the
// length allows (the first radix's butterflies take the most twiddles); but
// 2 * 11, 2 * 13 and 2 * 17 take the 2 first, which measured faster: the
// spilling prime butterflies then run on a contiguous half of the row.
#define ORVANE_SHORT_LENGTHS(X) \
  X(2, 2) X(3, 3) X(4, 4) X(5, 5) X(6, 3, 2) X(7, 7) X(8, 8) X(9, 3, 3) X(10, 5, 2)     \
  X(11, 11) X(12, 4, 3) X(13, 13) X(14, 7, 2) X(15, 5, 3) X(16, 4, 4) X(17, 17)          \
  X(18, 3, 3, 2) X(20, 4, 5) X(21, 7, 3) X(22, 2, 11) X(24, 8, 3) X(25, 5, 5)            \
  X(26, 2, 13) X(27, 3, 3, 3) X(28, 4, 7) X(30, 5, 3, 2) X(32, 8, 4) X(33, 11, 3)        \
  X(34, 2, 17) X(35, 7, 5) X(36, 4, 3, 3) X(39, 13, 3) X(40, 8, 5) X(42, 7, 3, 2)        \
  X(44, 11, 4) X(45, 5, 3, 3) X(48, 4, 4, 3) X(49, 7, 7) X(50, 5, 5, 2) X(52, 13, 4)     \
  X(54, 3, 3, 3, 2) X(55, 11, 5) X(56, 8, 7) X(60, 4, 5, 3) X(63, 7, 3, 3) X(64, 8, 8)

// Radices of n (zero-terminated); false when no kernel takes n.
inline bool factors_of(int n, int* f) {
  std::fill(f, f + 5, 0);
  switch (n) {
#define ORVANE_SHORT_CASE(n_, ...)    \
  case n_: {                          \
    const int r[] = {__VA_ARGS__};    \
    std::copy(std::begin(r), std::end(r), f); \
    return true;                      \
  }
    ORVANE_SHORT_LENGTHS(ORVANE_SHORT_CASE)
#undef ORVANE_SHORT_CASE
    default:
      return false;
  }
}

// Whether kind K has a kernel of length n: the whole-row real kinds serve
// the odd lengths alone (even real rows go through their half as complex).
constexpr bool has_kernel(Kind k, int n) {
  return (k != Kind::R2C && k != Kind::C2R) || n % 2 == 1;
}

// The kernel of kind K for length n; nullptr when there is none. Defined
// here, instantiated in short_rows_c2c.cpp and short_rows_real.cpp (one
// translation unit would take minutes to compile).
template <typename T, Kind K, bool INV, bool S>
Kernel<T> pick(int n) {
  switch (n) {
#define ORVANE_SHORT_CASE(n_, ...)                  \
  case n_:                                          \
    if constexpr (has_kernel(K, n_))                \
      return kernel<T, K, INV, S, __VA_ARGS__>;     \
    else                                            \
      return nullptr;
    ORVANE_SHORT_LENGTHS(ORVANE_SHORT_CASE)
#undef ORVANE_SHORT_CASE
    default:
      return nullptr;
  }
}

// The instantiations of pick, in the two files that make them.
#define ORVANE_SHORT_PICKS(X, T)                                              \
  X(T, Kind::C2C, false, false) X(T, Kind::C2C, false, true)                  \
  X(T, Kind::C2C, true, false) X(T, Kind::C2C, true, true)
#define ORVANE_SHORT_REAL_PICKS(X, T)                                         \
  X(T, Kind::R2C, false, false) X(T, Kind::R2C, false, true)                  \
  X(T, Kind::R2CHalf, false, false) X(T, Kind::R2CHalf, false, true)          \
  X(T, Kind::C2R, true, false) X(T, Kind::C2R, true, true)                    \
  X(T, Kind::C2RHalf, true, false) X(T, Kind::C2RHalf, true, true)
#define ORVANE_SHORT_INSTANCE(T, K, INV, S) template Kernel<T> pick<T, K, INV, S>(int);
#define ORVANE_SHORT_EXTERN(T, K, INV, S) extern ORVANE_SHORT_INSTANCE(T, K, INV, S)
ORVANE_SHORT_PICKS(ORVANE_SHORT_EXTERN, float)
ORVANE_SHORT_PICKS(ORVANE_SHORT_EXTERN, double)
ORVANE_SHORT_REAL_PICKS(ORVANE_SHORT_EXTERN, float)
ORVANE_SHORT_REAL_PICKS(ORVANE_SHORT_EXTERN, double)
#undef ORVANE_SHORT_EXTERN

}  // namespace orvane::cpu_engine::short_kernels
