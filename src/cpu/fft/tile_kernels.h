// Building blocks of the tile passes: complex lane values, the butterfly
// kernels of the small radices and the common pass frame.
#pragma once
#include <complex>
#include <cstdint>

#include "cpu/fft/tile_passes.h"
#include "dsp/simd.h"

namespace orvane::cpu_engine::tile {

using simd::fma;
using simd::fnma;

// (re, im) * (wr, wi) with the twiddle broadcast to every lane.
template <class W>
inline void cmul(W& re, W& im, W wr, W wi) {
  const W r = fnma(im, wi, re * wr);
  im = fma(re, wi, im * wr);
  re = r;
}

// i*s*d added to / subtracted from b: b + i*s*d = (b.re - s*d.im, b.im + s*d.re).
template <class W>
inline void rot_pair(W br, W bi, W s, W dr, W di, W& pr, W& pi, W& mr, W& mi) {
  pr = fnma(s, di, br);
  pi = fma(s, dr, bi);
  mr = fma(s, di, br);
  mi = fnma(s, dr, bi);
}

// 3-point DFT, y(k) = sum_a g(a) exp(i*sgn*2*pi*a*k/3).
template <class T, class W>
inline void reg_dft3(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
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
inline void reg_dft4(const W* gr, const W* gi, W* yr, W* yi) {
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
inline void reg_dft5(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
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
inline void reg_dft7(const W* gr, const W* gi, W* yr, W* yi, T sgn) {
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
// vectors (simd::half_of<T>), once for each half of the lanes: a whole lane
// vector is two registers, and butterflies on whole vectors spill most of
// their values to the stack.
template <class T, int R, bool INV, class Kernel>
inline void radix_frame(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                        const std::complex<double>* twn, int n_tw, const Kernel& kernel,
                        TilePrefetch* pf) {
  using H = simd::half_of<T>;
  constexpr int V = simd::wide_of<T>::lanes;
  constexpr int HL = H::lanes;
  const int Nt = n / R;
  if (Nt == 0) return;
  const int rLs = R * Ls;
  const int64_t stride = n_tw / rLs;
  const int blocks = Nt / Ls;
  const int64_t in_step = int64_t(Nt) * V, out_step = int64_t(Ls) * V;
  for (int jj = 0; jj < blocks; ++jj) {
    for (int ii = 0; ii < Ls; ++ii) {
      const int64_t tt = int64_t(jj) * Ls + ii;
      const int64_t o = int64_t(jj) * rLs + ii;
      if (pf) pf->step();
      T wr[R] = {}, wi[R] = {};
      if (ii != 0) {
        for (int a = 1; a < R; ++a) {
          const std::complex<double> w = twn[int64_t(a) * ii * stride];
          wr[a] = T(w.real());
          wi[a] = INV ? T(-w.imag()) : T(w.imag());
        }
      }
      for (int h = 0; h < V; h += HL) {
        const T* sr = ar + tt * V + h;
        const T* si = ai + tt * V + h;
        H xr[R], xi[R], yr[R], yi[R];
        for (int a = 0; a < R; ++a) {
          xr[a] = H::load(sr + a * in_step);
          xi[a] = H::load(si + a * in_step);
        }
        if (ii != 0)
          for (int a = 1; a < R; ++a) cmul(xr[a], xi[a], H::bcast(wr[a]), H::bcast(wi[a]));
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

}  // namespace orvane::cpu_engine::tile
