// Short-row kernels: n = R1 * M as one Cooley-Tukey step, M again so down
// to a single radix. Input point M*a + b goes to the radix-R1 butterfly of
// column b; its output k1 is twiddled by w^(k1*b) and goes with the other
// columns into the M-point DFT of row k1, whose output k2 is point
// k1 + R1*k2.
#include "cpu/fft/short_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_passes.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

namespace {

constexpr int kMaxShort = 64;
// Values of T in the rows of one group of any kernel (at most four rows of
// at most 2 * kMaxShort + 2 values), and the output block of a job step.
constexpr int kMaxGroup = 4 * (2 * kMaxShort + 2);
constexpr int kBlockBytes = 4096;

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

// cos(2*pi*q/P) and, signed for the direction, sin(2*pi*q/P), q < P.
template <typename T, int P, bool INV>
const T* prime_roots() {
  static const auto tab = [] {
    std::array<T, 2 * P> t{};
    for (int q = 0; q < P; ++q) {
      const std::complex<double> w = twiddle_cache(P)[q];  // exp(-2*pi*i*q/P)
      t[q] = T(w.real());
      t[P + q] = T(INV ? -w.imag() : w.imag());
    }
    return t;
  }();
  return tab.data();
}

// Odd prime P: inputs folded into sums a_j and differences d_j of the
// points j and P - j; y_k = b_k + i*e_k and y_(P-k) = b_k - i*e_k with
// b_k = x_0 + sum cos * a_j and e_k = sum sin * d_j.
// Kept out of line: inlined, its spills slow down the kernels around it.
template <typename T, int P, bool INV>
__attribute__((noinline)) void bf_prime(const cvec<T>* x, cvec<T>* y) {
  using V = cvec<T>;
  constexpr int H = (P - 1) / 2;
  const T* cs = prime_roots<T, P, INV>();
  V a[H + 1], d[H + 1];
  V sum = x[0];
  for (int j = 1; j <= H; ++j) {
    a[j] = x[j] + x[P - j];
    d[j] = x[j] - x[P - j];
    sum = sum + a[j];
  }
  y[0] = sum;
  for (int k = 1; k <= H; ++k) {
    V b = x[0];
    V e = d[1] * cs[P + k];
    for (int j = 1; j <= H; ++j) b = V::fma(a[j], cs[(j * k) % P], b);
    for (int j = 2; j <= H; ++j) e = V::fma(d[j], cs[P + (j * k) % P], e);
    const V ie = e.muli();
    y[k] = b + ie;
    y[P - k] = b - ie;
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

// The whole DFT of length R1 * Rs... of x (natural order) into y (natural
// order); tw points at the twiddles of this level.
template <typename T, bool INV, int R1, int... Rs>
inline void dft_whole(const cvec<T>* x, cvec<T>* y, const TwE<T>* tw) {
  using V = cvec<T>;
  if constexpr (sizeof...(Rs) == 0) {
    dft<T, R1, INV>(x, y);
  } else {
    constexpr int M = (Rs * ...);
    V t[R1 * M];
    for (int b = 0; b < M; ++b) {
      V g[R1], o[R1];
      for (int a = 0; a < R1; ++a) g[a] = x[M * a + b];
      dft<T, R1, INV>(g, o);
      for (int k1 = 0; k1 < R1; ++k1)
        t[k1 * M + b] = (k1 && b) ? V::cmul(o[k1], tw[k1 * M + b].c, tw[k1 * M + b].s) : o[k1];
    }
    for (int k1 = 0; k1 < R1; ++k1) {
      V o[M];
      dft_whole<T, INV, Rs...>(t + k1 * M, o, tw + R1 * M);
      for (int k2 = 0; k2 < M; ++k2) y[k1 + R1 * k2] = o[k2];
    }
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
  if constexpr (!S) {
    for (int k = 0; k < nr; ++k) store_rows(y + 2 * k, ldy, res[k]);
  } else if constexpr (std::is_same_v<T, double>) {
    for (int k = 0; k < nr; ++k) _mm_stream_pd(y + 2 * k, _mm256_castpd256_pd128(res[k].v));
    for (int k = 0; k < nr; ++k) _mm_stream_pd(y + ldy + 2 * k, _mm256_extractf128_pd(res[k].v, 1));
  } else {
    constexpr int kMaxPairs = kMaxShort / 2 + 1;
    __m256d lo[kMaxPairs], hi[kMaxPairs];
    const int np = nr / 2;
    for (int j = 0; j < np; ++j) {
      const __m256d a = _mm256_castps_pd(res[2 * j].v), b = _mm256_castps_pd(res[2 * j + 1].v);
      lo[j] = _mm256_unpacklo_pd(a, b);  // rows 0 and 2
      hi[j] = _mm256_unpackhi_pd(a, b);  // rows 1 and 3
    }
    for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 4 * j), _mm256_castpd256_pd128(lo[j]));
    for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + ldy + 4 * j), _mm256_castpd256_pd128(hi[j]));
    for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 2 * ldy + 4 * j), _mm256_extractf128_pd(lo[j], 1));
    for (int j = 0; j < np; ++j) _mm_stream_pd(reinterpret_cast<double*>(y + 3 * ldy + 4 * j), _mm256_extractf128_pd(hi[j], 1));
    if (2 * np < nr) store_rows(y + 4 * np, ldy, res[2 * np]);
  }
}

template <typename T, Kind K, bool INV, bool S, int... R>
void kernel(const T* x, T* y, int64_t ldx, int64_t ldy, T scale, const ShortTw<T>& tw) {
  using V = cvec<T>;
  constexpr int N = (R * ...);
  V in[N], out[N];
  if constexpr (K == Kind::C2C) {
    for (int k = 0; k < N; ++k) in[k] = load_rows(x + 2 * k, ldx);
    dft_whole<T, INV, R...>(in, out, tw.lv);
    if (INV)
      for (int k = 0; k < N; ++k) out[k] = out[k].scaled(scale);
    put_rows<T, S>(y, ldy, out, N);
  } else if constexpr (K == Kind::R2C) {
    // Real rows of N values -> bins 0 .. N/2.
    for (int k = 0; k < N; ++k) in[k] = load_real_rows(x + k, ldx);
    dft_whole<T, false, R...>(in, out, tw.lv);
    put_rows<T, S>(y, ldy, out, N / 2 + 1);
  } else if constexpr (K == Kind::C2R) {
    // Bins 0 .. N/2 -> their Hermitian extension -> real rows of N values.
    in[0] = real_part(load_rows(x, ldx));
    for (int k = 1; k <= N / 2; ++k) {
      in[k] = load_rows(x + 2 * k, ldx);
      if (2 * k == N) in[k] = real_part(in[k]);
      in[N - k] = in[k].conj();
    }
    dft_whole<T, true, R...>(in, out, tw.lv);
    for (int k = 0; k < N; ++k) store_real_rows(y + k, ldy, out[k].scaled(scale));
  } else if constexpr (K == Kind::R2CHalf) {
    // Real rows of 2N values as N complex values; the spectrum Z of those
    // is split into bins 0 .. N of the real rows:
    // X_k = (Z_k + conj Z_(N-k) - i w^k (Z_k - conj Z_(N-k))) / 2.
    for (int k = 0; k < N; ++k) in[k] = load_rows(x + 2 * k, ldx);
    dft_whole<T, false, R...>(in, out, tw.lv);
    V bins[N + 1];
    const V zs = out[0].swapri();
    bins[0] = real_part(out[0] + zs);
    bins[N] = real_part(out[0] - zs);
    for (int k = 1; k < N; ++k) {
      const V czn = out[N - k].conj();
      const V a = out[k] + czn, d = out[k] - czn;
      const V wd = V::cmul(d, tw.h[k].c, tw.h[k].s);
      bins[k] = (a - wd.muli()).scaled(T(0.5));
    }
    put_rows<T, S>(y, ldy, bins, N + 1);
  } else {
    // Bins 0 .. N of real rows of 2N values -> Z -> N complex values:
    // Z_k = (E + i*O) / 2 with E = X_k + conj X_(N-k), O = conj(w^k) (X_k - conj X_(N-k)).
    const V x0 = load_rows(x, ldx), xm = load_rows(x + 2 * N, ldx);
    in[0] = even_pair(x0 + xm, x0 - xm).scaled(T(0.5));
    for (int k = 1; k < N; ++k) {
      const V xk = load_rows(x + 2 * k, ldx), cxn = load_rows(x + 2 * (N - k), ldx).conj();
      const V e = xk + cxn, d = xk - cxn;
      const V o = V::cmul(d, tw.hc[k].c, tw.hc[k].s);
      in[k] = (e + o.muli()).scaled(T(0.5));
    }
    dft_whole<T, true, R...>(in, out, tw.lv);
    for (int k = 0; k < N; ++k) out[k] = out[k].scaled(scale);
    put_rows<T, S>(y, ldy, out, N);
  }
}

// The kernel with its whole DFT inlined into one body, values in registers
// and no calls: left to itself the compiler calls the DFT's levels out of
// line and passes their values through memory. Lengths with a prime
// butterfly above 8, or a first radix-8 step and more, keep the compiler's
// own choices, which measured faster for them.
template <typename T, Kind K, bool INV, bool S, int... R>
__attribute__((flatten)) void kernel_flat(const T* x, T* y, int64_t ldx, int64_t ldy, T scale,
                                          const ShortTw<T>& tw) {
  kernel<T, K, INV, S, R...>(x, y, ldx, ldy, scale, tw);
}

template <int R1, int... Rs>
constexpr bool flat_ok() {
  return R1 <= 8 && ((Rs <= 8) && ...) && !(R1 == 8 && sizeof...(Rs) > 0);
}

template <typename T, Kind K, bool INV, bool S, int... R>
Kernel<T> kernel_of() {
  if constexpr (flat_ok<R...>())
    return kernel_flat<T, K, INV, S, R...>;
  else
    return kernel<T, K, INV, S, R...>;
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
bool factors_of(int n, int* f) {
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

template <typename T, Kind K, bool INV, bool S>
Kernel<T> pick(int n) {
  switch (n) {
#define ORVANE_SHORT_CASE(n_, ...) \
  case n_:                         \
    return kernel_of<T, K, INV, S, __VA_ARGS__>();
    ORVANE_SHORT_LENGTHS(ORVANE_SHORT_CASE)
#undef ORVANE_SHORT_CASE
    default:
      return nullptr;
  }
}

// How a batch's output leaves: through the caches, non-temporal from the
// kernels' own stores, or non-temporal through a staging block.
enum class Store { Plain, Stream, Staged };

// Runs k over the rows, VC at a time, rows ldx values of T apart in x and
// ldy apart in y. A job takes blocks of rows of about 4 KiB of output and
// ends with a fence when its stores are non-temporal; Staged writes a block
// to a buffer first and streams it out as whole vectors. The last rows
// (fewer than VC) go through padded buffers with plain stores.
template <typename T>
void run_rows(Kernel<T> k, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy, int n,
              T scale, const ShortTw<T>& tw, Store store) {
  constexpr int VC = cvec<T>::VC;
  // The rows about 4 KiB ahead are asked for while a group is transformed:
  // the kernels read a group in a few strided streams, which the hardware
  // prefetchers pick up too late.
  const int64_t group_bytes = VC * ldx * int64_t(sizeof(T));
  const int64_t ahead_rows = VC * std::max<int64_t>(1, 4096 / group_bytes);
  const int per_block = int(std::max<int64_t>(1, (4096 / int64_t(sizeof(T))) / (VC * ldy)));
  const int64_t block_rows = int64_t(per_block) * VC;
  const bool staged = store == Store::Staged;
  auto block = [&](int64_t blk) {
    const int64_t r0 = blk * block_rows;
    const int64_t nr = std::min(block_rows, rows - r0);
    alignas(64) T out[kBlockBytes / sizeof(T) + kMaxGroup];
    for (int64_t r = 0; r < nr; r += VC) {
      const T* xg = x + (r0 + r) * ldx;
      T* yg = staged ? out + r * ldy : y + (r0 + r) * ldy;
      if (r + VC <= nr) {
        if (r0 + r + ahead_rows + VC <= rows)
          tile::prefetch_block(xg + ahead_rows * ldx, group_bytes);
        k(xg, yg, ldx, ldy, scale, tw);
        continue;
      }
      alignas(64) T in[kMaxGroup];
      alignas(64) T tail[kMaxGroup];
      const int nv = int(nr - r);
      std::memcpy(in, xg, sizeof(T) * size_t(nv * ldx));
      std::memset(in + nv * ldx, 0, sizeof(T) * size_t((VC - nv) * ldx));
      k(in, tail, ldx, ldy, scale, tw);
      std::memcpy(yg, tail, sizeof(T) * size_t(nv * ldy));
    }
    if (staged) tile::copy_block(out, y + r0 * ldy, sizeof(T) * size_t(nr * ldy), true);
  };
  // Jobs of about 16384 points, as on the other routes; one fence per job.
  const int64_t blocks = (rows + block_rows - 1) / block_rows;
  int64_t per = std::max<int64_t>(1, 16384 / (block_rows * n));
  per = std::max<int64_t>(per, (blocks + INT_MAX - 1) / INT_MAX);
  Pool::get().run(int((blocks + per - 1) / per), [&](int j) {
    const int64_t b1 = std::min(blocks, (j + 1) * per);
    for (int64_t b = j * per; b < b1; ++b) block(b);
    if (store != Store::Plain) _mm_sfence();
  });
}

// Non-temporal stores when the switch (or, unset, the size of the output)
// asks for them: from the kernels when every row starts on a 16-byte
// boundary, else, where allowed, through staging blocks.
template <typename T>
Store store_of(const T* y, int64_t rows, int64_t ldy, bool can_stage) {
  const uint64_t bytes = uint64_t(rows) * uint64_t(ldy) * sizeof(T);
  nt_hint().store(stream_output(bytes), std::memory_order_relaxed);
  if (!nt_stores_on()) return Store::Plain;
  const bool aligned = (reinterpret_cast<uintptr_t>(y) & 15) == 0 && (ldy * sizeof(T)) % 16 == 0;
  if (aligned) return Store::Stream;
  return can_stage ? Store::Staged : Store::Plain;
}

template <typename T, Kind K, bool INV>
Kernel<T> pick_store(int n, Store st) {
  return st == Store::Stream ? pick<T, K, INV, true>(n) : pick<T, K, INV, false>(n);
}

}  // namespace

bool short_rows_ok(int n) {
  int f[5];
  return factors_of(n, f);
}

template <typename T>
void short_rows_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  int f[5];
  factors_of(n, f);
  ShortTw<T> tw;
  fill_tw(tw, f, inverse, false);
  const int64_t ld = 2 * int64_t(n);
  T* yt = reinterpret_cast<T*>(y);
  const Store st = store_of(yt, rows, ld, true);
  const Kernel<T> k = inverse ? pick_store<T, Kind::C2C, true>(n, st)
                              : pick_store<T, Kind::C2C, false>(n, st);
  run_rows<T>(k, reinterpret_cast<const T*>(x), yt, rows, ld, ld, n,
              inverse ? static_cast<T>(1.0 / n) : T(1), tw, st);
}

bool short_real_ok(int n) {
  return n % 2 ? short_rows_ok(n) : short_rows_ok(n / 2);
}

template <typename T>
void short_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int f[5];
  factors_of(m, f);
  ShortTw<T> tw;
  fill_tw(tw, f, false, n % 2 == 0);
  const int64_t ldy = 2 * int64_t(n / 2 + 1);
  T* yt = reinterpret_cast<T*>(y);
  const Store st = store_of(yt, rows, ldy, false);
  const Kernel<T> k = n % 2 ? pick_store<T, Kind::R2C, false>(m, st)
                            : pick_store<T, Kind::R2CHalf, false>(m, st);
  run_rows<T>(k, x, yt, rows, n, ldy, n, T(1), tw, st);
}

template <typename T>
void short_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int f[5];
  factors_of(m, f);
  ShortTw<T> tw;
  fill_tw(tw, f, true, n % 2 == 0);
  // Odd lengths write single real values: non-temporal only through the
  // staging blocks, and only for double, whose blocks are whole 8-byte words.
  const Store st = store_of(y, rows, int64_t(n), n % 2 == 1 && std::is_same_v<T, double>);
  const Kernel<T> k = n % 2 ? pick_store<T, Kind::C2R, true>(m, st)
                            : pick_store<T, Kind::C2RHalf, true>(m, st);
  run_rows<T>(k, reinterpret_cast<const T*>(X), y, rows, 2 * int64_t(n / 2 + 1), n, n,
              static_cast<T>(1.0 / m), tw, st);
}

template void short_rows_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t,
                                    int, bool);
template void short_rows_c2c<double>(const std::complex<double>*, std::complex<double>*,
                                     int64_t, int, bool);
template void short_rows_rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void short_rows_rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void short_rows_irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void short_rows_irfft<double>(const std::complex<double>*, double*, int64_t, int);

}  // namespace orvane::cpu_engine
