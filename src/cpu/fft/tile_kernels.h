// Building blocks of the tile passes: complex lane values, the butterfly
// kernels of the small radices, the common pass frame, and the loaders and
// frame of a first pass that reads the rows of a group itself.
#pragma once
#include <immintrin.h>

#include <complex>
#include <cstdint>

#include "cpu/fft/tile_passes.h"
#include "dsp/simd.h"

namespace orvane::cpu_engine::tile {

using simd::fma;
using simd::fnma;

// The direct butterfly of an odd radix R = 2H + 1 on R complex lane values:
// pair sums and differences, then each output pair k, R - k from the H x H
// cosine and sine tables (the sines' sign chosen by the caller). Outputs go
// to put(k, re, im), bin 0 first, then k and R - k for k = 1..H.
template <class W, int H, class T, class Put>
inline void odd_butterfly(const W* gr, const W* gi, const T* cc, const T* sc, Put&& put) {
  constexpr int R = 2 * H + 1;
  W amr[H], ami[H], dmr[H], dmi[H];
  for (int m = 1; m <= H; ++m) {
    amr[m - 1] = gr[m] + gr[R - m];
    ami[m - 1] = gi[m] + gi[R - m];
    dmr[m - 1] = gr[m] - gr[R - m];
    dmi[m - 1] = gi[m] - gi[R - m];
  }
  W y0r = gr[0], y0i = gi[0];
  for (int m = 0; m < H; ++m) {
    y0r = y0r + amr[m];
    y0i = y0i + ami[m];
  }
  put(0, y0r, y0i);
  for (int k = 1; k <= H; ++k) {
    W bkr = gr[0], bki = gi[0];
    W ekr = W::zero(), eki = W::zero();
    for (int m = 0; m < H; ++m) {
      const W c = W::bcast(cc[(k - 1) * H + m]);
      const W sn = W::bcast(sc[(k - 1) * H + m]);
      bkr = fma(c, amr[m], bkr);
      bki = fma(c, ami[m], bki);
      ekr = fma(sn, dmr[m], ekr);
      eki = fma(sn, dmi[m], eki);
    }
    put(k, bkr + eki, bki - ekr);
    put(R - k, bkr - eki, bki + ekr);
  }
}

// (re, im) * (wr, wi) with the twiddle broadcast to every lane.
template <class W>
inline void cmul(W& re, W& im, W wr, W wi) {
  const W r = fnma(im, wi, re * wr);
  im = fma(re, wi, im * wr);
  re = r;
}

// The twiddles of inputs a = 1 .. r-1 of a butterfly, twn[a*step] (conjugated
// when inverse), as scalars to broadcast; w[0] is left alone.
template <class T>
inline void twiddle_row(const std::complex<double>* twn, int64_t step, int r, bool inverse,
                        T* wr, T* wi) {
  for (int a = 1; a < r; ++a) {
    const std::complex<double> w = twn[a * step];
    wr[a] = T(w.real());
    wi[a] = inverse ? T(-w.imag()) : T(w.imag());
  }
}

// The R inputs of a butterfly, `in_step` apart in the planes, times the
// twiddles of twiddle_row unless `plain` (the first butterfly of a group).
template <class W, int R, class T>
inline void load_inputs(const T* sr, const T* si, int64_t in_step, bool plain, const T* wr,
                        const T* wi, W* xr, W* xi) {
  for (int a = 0; a < R; ++a) {
    xr[a] = W::load(sr + a * in_step);
    xi[a] = W::load(si + a * in_step);
  }
  if (!plain)
    for (int a = 1; a < R; ++a) cmul(xr[a], xi[a], W::bcast(wr[a]), W::bcast(wi[a]));
}

// i*s*d added to / subtracted from b: b + i*s*d = (b.re - s*d.im, b.im + s*d.re).
template <class W>
inline void rot_pair(W br, W bi, W s, W dr, W di, W& pr, W& pi, W& mr, W& mi) {
  pr = fnma(s, di, br);
  pi = fma(s, dr, bi);
  mr = fma(s, di, br);
  mi = fnma(s, dr, bi);
}

// The small DFTs are forced inline: the passes and the first pass from the
// rows both call them, and with two callers the compiler kept some out of
// line (float rows of 77 points 5-8 % slower).

// 3-point DFT, y(k) = sum_a g(a) exp(i*sgn*2*pi*a*k/3).
template <class T, class W>
[[gnu::always_inline]] inline void reg_dft3(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
  const W c3 = W::bcast(T(-0.5));
  const W ss = W::bcast(sgn * T(0.8660254037844386));
  const W tr = gr[1] + gr[2], ti = gi[1] + gi[2];
  const W dr = gr[1] - gr[2], di = gi[1] - gi[2];
  yr[0] = gr[0] + tr;
  yi[0] = gi[0] + ti;
  const W br = fma(c3, tr, gr[0]), bi = fma(c3, ti, gi[0]);
  rot_pair(br, bi, ss, dr, di, yr[1], yi[1], yr[2], yi[2]);
}

// 4-point DFT with S = sgn.
template <bool INV, class W>
[[gnu::always_inline]] inline void reg_dft4(const W* gr, const W* gi, W* yr, W* yi) {
  const W e0r = gr[0] + gr[2], e0i = gi[0] + gi[2];
  const W e1r = gr[0] - gr[2], e1i = gi[0] - gi[2];
  const W o0r = gr[1] + gr[3], o0i = gi[1] + gi[3];
  const W o1r = gr[1] - gr[3], o1i = gi[1] - gi[3];
  yr[0] = e0r + o0r;
  yi[0] = e0i + o0i;
  yr[2] = e0r - o0r;
  yi[2] = e0i - o0i;
  // X1 = e1 + i*S*o1, X3 = e1 - i*S*o1
  if (INV) {
    yr[1] = e1r - o1i;
    yi[1] = e1i + o1r;
    yr[3] = e1r + o1i;
    yi[3] = e1i - o1r;
  } else {
    yr[1] = e1r + o1i;
    yi[1] = e1i - o1r;
    yr[3] = e1r - o1i;
    yi[3] = e1i + o1r;
  }
}

// 5-point DFT; sgn is folded into the sine constants.
template <class T, class W>
[[gnu::always_inline]] inline void reg_dft5(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
  const W C1 = W::bcast(T(0.30901699437494745)), C2 = W::bcast(T(-0.8090169943749475));
  const W S1 = W::bcast(sgn * T(0.9510565162951535)), S2 = W::bcast(sgn * T(0.5877852522924731));
  const W a1r = gr[1] + gr[4], a1i = gi[1] + gi[4];
  const W a2r = gr[2] + gr[3], a2i = gi[2] + gi[3];
  const W d1r = gr[1] - gr[4], d1i = gi[1] - gi[4];
  const W d2r = gr[2] - gr[3], d2i = gi[2] - gi[3];
  yr[0] = gr[0] + a1r + a2r;
  yi[0] = gi[0] + a1i + a2i;
  const W b1r = fma(C2, a2r, fma(C1, a1r, gr[0])), b1i = fma(C2, a2i, fma(C1, a1i, gi[0]));
  const W b2r = fma(C1, a2r, fma(C2, a1r, gr[0])), b2i = fma(C1, a2i, fma(C2, a1i, gi[0]));
  // p1 = S1*d1 + S2*d2, p2 = S2*d1 - S1*d2 (signs included)
  const W p1r = fma(S2, d2r, S1 * d1r), p1i = fma(S2, d2i, S1 * d1i);
  const W p2r = fnma(S1, d2r, S2 * d1r), p2i = fnma(S1, d2i, S2 * d1i);
  // X1 = b1 + i*p1, X4 = b1 - i*p1; X2 = b2 + i*p2, X3 = b2 - i*p2
  yr[1] = b1r - p1i;
  yi[1] = b1i + p1r;
  yr[4] = b1r + p1i;
  yi[4] = b1i - p1r;
  yr[2] = b2r - p2i;
  yi[2] = b2i + p2r;
  yr[3] = b2r + p2i;
  yi[3] = b2i - p2r;
}

// 7-point DFT; sgn is folded into the sine constants.
template <class T, class W>
[[gnu::always_inline]] inline void reg_dft7(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
  const W C1 = W::bcast(T(0.6234898018587336)), C2 = W::bcast(T(-0.2225209339563144)),
          C3 = W::bcast(T(-0.9009688679024191));
  const W S1 = W::bcast(sgn * T(0.7818314824680298)), S2 = W::bcast(sgn * T(0.9749279121818236)),
          S3 = W::bcast(sgn * T(0.4338837391175581));
  W ar[4], ai[4], dr[4], di[4];
  for (int k = 1; k <= 3; ++k) {
    ar[k] = gr[k] + gr[7 - k];
    ai[k] = gi[k] + gi[7 - k];
    dr[k] = gr[k] - gr[7 - k];
    di[k] = gi[k] - gi[7 - k];
  }
  yr[0] = gr[0] + ar[1] + ar[2] + ar[3];
  yi[0] = gi[0] + ai[1] + ai[2] + ai[3];
  const W b1r = fma(C3, ar[3], fma(C2, ar[2], fma(C1, ar[1], gr[0])));
  const W b1i = fma(C3, ai[3], fma(C2, ai[2], fma(C1, ai[1], gi[0])));
  const W b2r = fma(C1, ar[3], fma(C3, ar[2], fma(C2, ar[1], gr[0])));
  const W b2i = fma(C1, ai[3], fma(C3, ai[2], fma(C2, ai[1], gi[0])));
  const W b3r = fma(C2, ar[3], fma(C1, ar[2], fma(C3, ar[1], gr[0])));
  const W b3i = fma(C2, ai[3], fma(C1, ai[2], fma(C3, ai[1], gi[0])));
  // e1 = S1 d1 + S2 d2 + S3 d3; e2 = S2 d1 - S3 d2 - S1 d3; e3 = S3 d1 - S1 d2 + S2 d3
  const W e1r = fma(S3, dr[3], fma(S2, dr[2], S1 * dr[1]));
  const W e1i = fma(S3, di[3], fma(S2, di[2], S1 * di[1]));
  const W e2r = fnma(S1, dr[3], fnma(S3, dr[2], S2 * dr[1]));
  const W e2i = fnma(S1, di[3], fnma(S3, di[2], S2 * di[1]));
  const W e3r = fma(S2, dr[3], fnma(S1, dr[2], S3 * dr[1]));
  const W e3i = fma(S2, di[3], fnma(S1, di[2], S3 * di[1]));
  // Xk = bk + i*ek, X(7-k) = bk - i*ek
  yr[1] = b1r - e1i; yi[1] = b1i + e1r; yr[6] = b1r + e1i; yi[6] = b1i - e1r;
  yr[2] = b2r - e2i; yi[2] = b2i + e2r; yr[5] = b2r + e2i; yi[5] = b2i - e2r;
  yr[3] = b3r - e3i; yi[3] = b3i + e3r; yr[4] = b3r + e3i; yi[4] = b3i - e3r;
}

// The frame every fixed-radix pass shares: load the R inputs of each
// butterfly, twiddle them when ii != 0, run the kernel, store in Stockham
// order. The kernel is called as k(xr, xi, yr, yi) on arrays of R half lane
// vectors (simd::half_of<T>), once for each half of the lanes (V lanes: a
// whole lane vector, or half of one): a whole lane vector is two registers,
// and butterflies on whole vectors spill most of their values to the stack.
template <class T, int V, int R, bool INV, class Kernel>
inline void radix_frame(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                        const std::complex<double>* twn, int n_tw, const Kernel& kernel,
                        TilePrefetch* pf, TileSpan span = {}) {
  using H = simd::half_of<T>;
  constexpr int HL = H::lanes;
  const int Nt = n / R;
  if (Nt == 0) return;
  const int rLs = R * Ls;
  const int64_t stride = n_tw / rLs;
  const int blocks = Nt / Ls;
  const int64_t in_step = int64_t(Nt) * V, out_step = int64_t(Ls) * V;
  const int64_t t1 = span.end(int64_t(blocks) * Ls);
  for (int64_t jj = span.lo / Ls, ii0 = span.lo % Ls; jj * Ls < t1; ++jj, ii0 = 0) {
    for (int ii = int(ii0); ii < Ls && jj * Ls + ii < t1; ++ii) {
      const int64_t tt = int64_t(jj) * Ls + ii;
      const int64_t o = int64_t(jj) * rLs + ii;
      if (pf) pf->step();
      T wr[R] = {}, wi[R] = {};
      if (ii != 0) twiddle_row(twn, ii * stride, R, INV, wr, wi);
      for (int h = 0; h < V; h += HL) {
        H xr[R], xi[R], yr[R], yi[R];
        load_inputs<H, R>(ar + tt * V + h, ai + tt * V + h, in_step, ii == 0, wr, wi, xr, xi);
        kernel(xr, xi, yr, yi);
        T* dr = br + o * V + h;
        T* di = bi + o * V + h;
        for (int k = 0; k < R; ++k) {
          yr[k].store(dr + k * out_step);
          yi[k].store(di + k * out_step);
        }
      }
    }
  }
}

// 4x4 transpose of 64-bit elements: out[j][i] = in[i][j].
inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d* c) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Lane vectors straight from complex rows: point k of rows rp[0 .. HL-1]
// (HL the lanes of a half lane vector) as its real and imaginary lanes
// (rows_one), or points k and k + 1 (rows_pair: half the loads).
inline void rows_pair(const std::complex<double>* const* rp, int64_t k, simd::v4d& r0,
                      simd::v4d& i0, simd::v4d& r1, simd::v4d& i1) {
  auto ld = [&](int j) { return _mm256_loadu_pd(reinterpret_cast<const double*>(rp[j] + k)); };
  __m256d c[4];
  transpose4(ld(0), ld(1), ld(2), ld(3), c);
  r0.v = c[0];
  i0.v = c[1];
  r1.v = c[2];
  i1.v = c[3];
}

inline void rows_one(const std::complex<double>* const* rp, int64_t k, simd::v4d& r,
                     simd::v4d& i) {
  // Rows 0 and 2, 1 and 3 as the halves of two vectors (the upper half's
  // load needs no shuffle port): two shuffles a point.
  auto ld = [&](int j) { return reinterpret_cast<const double*>(rp[j] + k); };
  const __m256d a = _mm256_loadu2_m128d(ld(2), ld(0)), b = _mm256_loadu2_m128d(ld(3), ld(1));
  r.v = _mm256_unpacklo_pd(a, b);
  i.v = _mm256_unpackhi_pd(a, b);
}

inline void rows_pair(const std::complex<float>* const* rp, int64_t k, simd::v8f& r0,
                      simd::v8f& i0, simd::v8f& r1, simd::v8f& i1) {
  // Points k and k + 1 of eight rows: rows j and j + 4 as the halves of one
  // vector, then a 4x4 transpose within the halves.
  __m256 t[4];
  for (int j = 0; j < 4; ++j)
    t[j] = _mm256_loadu2_m128(reinterpret_cast<const float*>(rp[j + 4] + k),
                              reinterpret_cast<const float*>(rp[j] + k));
  const __m256 u0 = _mm256_unpacklo_ps(t[0], t[1]), u1 = _mm256_unpackhi_ps(t[0], t[1]);
  const __m256 u2 = _mm256_unpacklo_ps(t[2], t[3]), u3 = _mm256_unpackhi_ps(t[2], t[3]);
  r0.v = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(1, 0, 1, 0));
  i0.v = _mm256_shuffle_ps(u0, u2, _MM_SHUFFLE(3, 2, 3, 2));
  r1.v = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(1, 0, 1, 0));
  i1.v = _mm256_shuffle_ps(u1, u3, _MM_SHUFFLE(3, 2, 3, 2));
}

inline void rows_one(const std::complex<float>* const* rp, int64_t k, simd::v8f& r,
                     simd::v8f& i) {
  alignas(32) float re[8], im[8];
  for (int j = 0; j < 8; ++j) {
    re[j] = rp[j][k].real();
    im[j] = rp[j][k].imag();
  }
  r.v = _mm256_load_ps(re);
  i.v = _mm256_load_ps(im);
}

// The first pass (Ls = 1: no twiddles) of radix R read straight from the
// rows of a group (rp[v]: the row of lane v) instead of from gathered
// planes: the same operations on the same values as gather_complex followed
// by radix_frame, without the planes' trip through the caches in between.
// Two butterflies at a time, so that each load brings two points of a row.
template <class T, int V, int R, class Kernel>
inline void radix_rows_frame(const std::complex<T>* const* rows, T* br, T* bi, int n,
                             const Kernel& kernel, TilePrefetch* pf, TileSpan span = {}) {
  using H = simd::half_of<T>;
  constexpr int HL = H::lanes;
  // A copy the compiler keeps in registers across the stores.
  const std::complex<T>* rp[V];
  for (int v = 0; v < V; ++v) rp[v] = rows[v];
  const int64_t Nt = n / R;
  const int64_t t1 = span.end(Nt);
  auto put = [&](int64_t tt, int h, const H* yr, const H* yi) {
    T* dr = br + tt * R * V + h;
    T* di = bi + tt * R * V + h;
    for (int k = 0; k < R; ++k) {
      yr[k].store(dr + k * V);
      yi[k].store(di + k * V);
    }
  };
  int64_t tt = span.lo;
  for (; tt + 2 <= t1; tt += 2) {
    if (pf) {
      pf->step();
      pf->step();
    }
    for (int h = 0; h < V; h += HL) {
      H xr[R], xi[R], zr[R], zi[R], yr[R], yi[R];
      for (int a = 0; a < R; ++a) rows_pair(rp + h, tt + a * Nt, xr[a], xi[a], zr[a], zi[a]);
      kernel(xr, xi, yr, yi);
      put(tt, h, yr, yi);
      kernel(zr, zi, yr, yi);
      put(tt + 1, h, yr, yi);
    }
  }
  if (tt < t1) {
    if (pf) pf->step();
    for (int h = 0; h < V; h += HL) {
      H xr[R], xi[R], yr[R], yi[R];
      for (int a = 0; a < R; ++a) rows_one(rp + h, tt + a * Nt, xr[a], xi[a]);
      kernel(xr, xi, yr, yi);
      put(tt, h, yr, yi);
    }
  }
}

// Two consecutive passes in one sweep: radix R1 at Ls, then radix R2 at
// Ls*R1. The R1*R2 values that R2 butterflies of the first pass hand to R1
// butterflies of the second stay in a block on the stack (in L1) instead of
// going out to the other plane pair and back; the arithmetic, and so every
// result, is that of the two passes. Writes (br, bi), as one pass would.
// Block (jB, iA): first-pass butterflies jA = jB + b*M (b < R2, M =
// n/(Ls*R1*R2)) at ii = iA; their output k is input b of second-pass
// butterfly ii = k*Ls + iA of block jB.
template <class T, int V, int R1, int R2, bool INV, class K1, class K2>
inline void fused_frame(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                        const std::complex<double>* twn, int n_tw, const K1& kernel1,
                        const K2& kernel2, TilePrefetch* pf, TileSpan span = {}) {
  using H = simd::half_of<T>;
  constexpr int HL = H::lanes;
  const int64_t L = Ls, LR1 = int64_t(Ls) * R1;
  const int64_t M = n / (LR1 * R2);
  if (M == 0) return;
  const int64_t NtA = n / R1;
  const int64_t strideA = n_tw / LR1, strideB = n_tw / (LR1 * R2);
  const int64_t in_step = NtA * V, out_step = LR1 * V;
  const int64_t u1 = span.end(M * L);
  for (int64_t jB = span.lo / L, iA0 = span.lo % L; jB * L < u1; ++jB, iA0 = 0) {
    for (int64_t iA = iA0; iA < L && jB * L + iA < u1; ++iA) {
      // Second-pass twiddles of butterfly ii = k*Ls + iA, input b.
      T w2r[R1][R2], w2i[R1][R2];
      for (int k = 0; k < R1; ++k)
        twiddle_row(twn, (k * L + iA) * strideB, R2, INV, w2r[k], w2i[k]);
      T w1r[R1] = {}, w1i[R1] = {};
      if (iA != 0) twiddle_row(twn, iA * strideA, R1, INV, w1r, w1i);
      for (int h = 0; h < V; h += HL) {
        H mr[R2][R1], mi[R2][R1];
        for (int b = 0; b < R2; ++b) {
          if (pf && h == 0) pf->step();
          const int64_t tA = (jB + b * M) * L + iA;
          H xr[R1], xi[R1];
          load_inputs<H, R1>(ar + tA * V + h, ai + tA * V + h, in_step, iA == 0, w1r, w1i, xr, xi);
          kernel1(xr, xi, mr[b], mi[b]);
        }
        for (int k = 0; k < R1; ++k) {
          if (pf && h == 0) pf->step();
          const int64_t iB = k * L + iA;
          H xr[R2], xi[R2], yr[R2], yi[R2];
          for (int b = 0; b < R2; ++b) {
            xr[b] = mr[b][k];
            xi[b] = mi[b][k];
          }
          if (iB != 0)
            for (int b = 1; b < R2; ++b)
              cmul(xr[b], xi[b], H::bcast(w2r[k][b]), H::bcast(w2i[k][b]));
          kernel2(xr, xi, yr, yi);
          const int64_t o = jB * LR1 * R2 + iB;
          T* dr = br + o * V + h;
          T* di = bi + o * V + h;
          for (int q = 0; q < R2; ++q) {
            yr[q].store(dr + q * out_step);
            yi[q].store(di + q * out_step);
          }
        }
      }
    }
  }
}

}  // namespace orvane::cpu_engine::tile
