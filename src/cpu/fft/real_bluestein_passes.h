// The passes of a pruned real Bluestein row that take the chirp and filter
// multiplies along (real_bluestein.cpp): a first pass of a convolution
// transform that forms its inputs as it loads them (a real row or half
// spectrum times the chirp, or a spectrum times the filter's), a sweep that
// joins the forward transform's last step, the filter's multiply and the
// inverse's first pass, and a last pass of the inverse that computes only
// the points the row reads and multiplies them by the chirp as it stores
// them.  Each saves a sweep over the M points of the convolution; segments
// of a first pass that hold no input are neither loaded nor added, and no
// butterfly output past the points read is formed.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "cpu/fft/row_passes.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine::real_blue {

template <typename T>
inline cvec<T> zero_vec() {
  if constexpr (sizeof(T) == sizeof(double))
    return cvec<T>(_mm256_setzero_pd());
  else
    return cvec<T>(_mm256_setzero_ps());
}

// a times the VC complex values at c, read in the twiddles' form (each
// part duplicated as it loads, cvec::tw_cs): one shuffle instead of three.
// Reads one value past the vector (kTwSlack).
template <typename T>
inline cvec<T> cmul_mem(cvec<T> a, const T* c) {
  return cvec<T>::cmul_tw(a, c);
}

// VC real values from x, each spread over a complex lane, times c.
inline cvec<double> real_times(const double* x, const double* c) {
  const __m256d xx = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x)), 0x50);
  return cvec<double>(_mm256_mul_pd(xx, _mm256_loadu_pd(c)));
}
inline cvec<float> real_times(const float* x, const float* c) {
  const __m256 xx = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(x)),
                                             _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
  return cvec<float>(_mm256_mul_ps(xx, _mm256_loadu_ps(c)));
}

// Re(a*b) of the VC lanes, stored as VC reals at y.
inline void store_real_of(cvec<double> a, cvec<double> b, double* y) {
  const __m256d m = _mm256_mul_pd(a.v, b.v);
  _mm_storeu_pd(y, _mm_hsub_pd(_mm256_castpd256_pd128(m), _mm256_extractf128_pd(m, 1)));
}
inline void store_real_of(cvec<float> a, cvec<float> b, float* y) {
  const __m256 m = _mm256_mul_ps(a.v, b.v);
  _mm_storeu_ps(y, _mm_hsub_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1)));
}

// The points of a first pass of radix R over M points that an input of
// `used` points reaches: its segments of M/R points that hold input, whole,
// rounded up to an even number of segments (the pass reads them all; those
// past `used` must hold zeros).
inline int first_pass_reach(int M, int R, int used) {
  const int Nt = M / R;
  const int nz = (used + Nt - 1) / Nt;
  return std::min(R, (nz + 1) / 2 * 2) * Nt;
}

// A radix-4 butterfly whose inputs from C on are zero: their adds are left
// out (a sum with a zero would only pass the other value on, but for the
// sign of a zero).
template <typename T, int C>
[[gnu::always_inline]] inline void bf4_lead(const cvec<T>* x, cvec<T>* y,
                                            typename cvec<T>::mask_t im) {
  using V = cvec<T>;
  if constexpr (C >= 4) {
    bf4<T>(x, y, im);
  } else if constexpr (C == 3) {
    const V e0 = x[0] + x[2], o0 = x[0] - x[2], o1 = V::roti(x[1], im);
    y[0] = e0 + x[1];
    y[1] = o0 + o1;
    y[2] = e0 - x[1];
    y[3] = o0 - o1;
  } else if constexpr (C == 2) {
    const V o1 = V::roti(x[1], im);
    y[0] = x[0] + x[1];
    y[1] = x[0] + o1;
    y[2] = x[0] - x[1];
    y[3] = x[0] - o1;
  } else {
    y[0] = y[1] = y[2] = y[3] = C == 1 ? x[0] : zero_vec<T>();
  }
}

// bf16 (row_passes.h) whose inputs from NZ on are zero: the radix-4
// butterflies of its first stage over inputs a, a+4, a+8, a+12 take only
// those below NZ.
template <typename T, int NZ>
[[gnu::always_inline]] inline void bf16_lead(const cvec<T>* x, cvec<T>* y,
                                             typename cvec<T>::mask_t im, bool inverse) {
  using V = cvec<T>;
  const T C1 = T(0.9238795325112867), S1 = T(0.3826834323650898), H = T(0.7071067811865476);
  const T sg = inverse ? T(1) : T(-1);
  V t[16];
  auto stage = [&](auto a_) {
    constexpr int a = decltype(a_)::value;
    constexpr int c = (NZ - a + 3) / 4 < 0 ? 0 : (NZ - a + 3) / 4;
    const V g[4] = {x[a], x[a + 4], x[a + 8], x[a + 12]};
    bf4_lead<T, (c > 4 ? 4 : c)>(g, t + 4 * a, im);
  };
  stage(std::integral_constant<int, 0>{});
  stage(std::integral_constant<int, 1>{});
  stage(std::integral_constant<int, 2>{});
  stage(std::integral_constant<int, 3>{});
  t[5] = V::cmuls(t[5], C1, sg * S1);
  t[6] = V::cmuls(t[6], H, sg * H);
  t[7] = V::cmuls(t[7], S1, sg * C1);
  t[9] = V::cmuls(t[9], H, sg * H);
  t[10] = V::roti(t[10], im);
  t[11] = V::cmuls(t[11], -H, sg * H);
  t[13] = V::cmuls(t[13], S1, sg * C1);
  t[14] = V::cmuls(t[14], -H, sg * H);
  t[15] = V::cmuls(t[15], -C1, -sg * S1);
  for (int q = 0; q < 4; ++q) {
    const V g[4] = {t[q], t[4 + q], t[8 + q], t[12 + q]};
    V o[4];
    bf4<T>(g, o, im);
    for (int qq = 0; qq < 4; ++qq) y[q + 4 * qq] = o[qq];
  }
}

// A first pass of radix R (4, 8 or 16) over M points (M/R a whole number of
// column vectors: the caller checks it) whose input point j is src's times
// cc's (src: reals, each spread over a complex lane, or complex values; cc
// complex): of the segments only the first NZ are read, the rest are zero
// (neither loaded nor multiplied, nor, for R = 16, added).  Into dst in the
// row engine's layout after its first pass.
template <typename T, int R, int NZ, bool REAL>
inline void first_pass_nz(int M, const T* src, const T* cc, T* dst, bool inverse) {
  using V = cvec<T>;
  constexpr int es = REAL ? 1 : 2;
  const auto im = V::imask(inverse);
  const int Nt = M / R;
  const ptrdiff_t xs = es * static_cast<ptrdiff_t>(Nt), cs = 2 * static_cast<ptrdiff_t>(Nt);
  for (int k = 0; k < Nt; k += V::VC) {
    const T* x = src + es * k;
    const T* c = cc + 2 * k;
    V g[R], y[R];
#pragma GCC unroll 16
    for (int u = 0; u < R; ++u) {
      if (u >= NZ)
        g[u] = zero_vec<T>();
      else if constexpr (REAL)
        g[u] = real_times(x + u * xs, c + u * cs);
      else
        g[u] = cmul_mem(V::load(x + u * xs), c + u * cs);
    }
    if constexpr (R == 16)
      bf16_lead<T, NZ>(g, y, im, inverse);
    else
      first_bf<T, R>(g, y, im, inverse);
    store_cols<R>(dst, y, k);
  }
}

// The pass over an input of `used` points, src holding zeros from there up
// to first_pass_reach: NZ = the segments it reaches, one of 2, 4, .., R.
template <typename T, int R, bool REAL, int NZ = 2>
inline void first_pass_in(int M, int used, const T* src, const T* cc, T* dst, bool inverse) {
  if constexpr (NZ < R) {
    if (first_pass_reach(M, R, used) > NZ * (M / R))
      return first_pass_in<T, R, REAL, NZ + 2>(M, used, src, cc, dst, inverse);
  }
  first_pass_nz<T, R, NZ, REAL>(M, src, cc, dst, inverse);
}

// The forward transform's last step, a 16-point step (4 x 4) over Ls = M/16
// columns with its full table at tab, from src; the filter's multiply (F);
// and the inverse transform's 16-point first pass, whose inputs are the
// same points (j + p*Ls, p < 16), into dst in the row engine's layout after
// that pass: one sweep where the forward step and the inverse first pass
// took two (and a stack buffer of 16 vectors between them instead of the
// whole spectrum).
template <typename T>
inline void join_pass16(int M, const T* src, const T* tab, const T* F, T* dst) {
  using V = cvec<T>;
  const int Ls = M / 16;
  const ptrdiff_t q2 = 2 * static_cast<ptrdiff_t>(M / 4), s2 = 2 * static_cast<ptrdiff_t>(Ls);
  const Butterfly<T, 4> bf{V::imask(false), false};
  const auto imi = V::imask(true);
  alignas(32) T buf[16 * 2 * V::VC];
  for (int j = 0; j < Ls; j += V::VC) {
    fused_vec<T, 4, 4, false, false>(src + 2 * j, q2, s2,
                                     fused_tw<T, 4, 4, false>(tab, j / V::VC, nullptr), tab,
                                     buf, 2 * V::VC, bf, bf, T(1));
    V g[16], y[16];
#pragma GCC unroll 16
    for (int p = 0; p < 16; ++p)
      g[p] = cmul_mem(V::load(buf + 2 * V::VC * p), F + 2 * (j + static_cast<ptrdiff_t>(p) * Ls));
    bf16<T>(g, y, imi, true);
    store_cols<16>(dst, y, j);
  }
}

// The last pass of a plan, a single radix-R step over Ls = M/R columns with
// its twiddles at tab, from src, computing only its outputs p < need: out(p,
// v) takes the VC values from p on (those from `need` on are not the row's).
// The column vectors run in ranges by the outputs they have to give (m of
// R: those at j + q*Ls, q < m); those that give only their first sum their
// inputs instead of running the butterfly.
template <typename T, int R, typename Out>
inline void last_pass_to(const T* src, int Ls, const T* tab, bool inverse, int need,
                         const Out& out) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  const Butterfly<T, R> bf{V::imask(inverse), inverse};
  int j = 0;
  for (int m = R; m >= 1; --m) {
    // Vectors from j on give m outputs while their first one's point
    // j + (m-1)*Ls is below need.
    const int hi = std::min(Ls, need - (m - 1) * Ls);
    for (; j < hi; j += V::VC) {
      const T* s = src + 2 * static_cast<ptrdiff_t>(j);
      const T* tw = tab + static_cast<ptrdiff_t>(j / V::VC) * (R - 1) * W;
      V g[R];
      g[0] = V::load(s);
#pragma GCC unroll 8
      for (int u = 1; u < R; ++u)
        g[u] = V::cmul_tw(V::load(s + 2 * static_cast<ptrdiff_t>(u) * Ls), tw + (u - 1) * W);
      if (m == 1) {
        V sum = g[0];
#pragma GCC unroll 8
        for (int u = 1; u < R; ++u) sum = sum + g[u];
        out(j, sum);
        continue;
      }
      V y[R];
      bf(g, y);
      for (int q = 0; q < m; ++q) out(j + q * Ls, y[q]);
    }
  }
}

}  // namespace orvane::cpu_engine::real_blue
