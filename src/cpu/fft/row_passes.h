// Vectorised passes of the row engine (AVX2/FMA).  Each pass reads one row
// and writes another; VC columns per register.  Indices in comments are in
// complex values; pointer offsets are in T (twice the complex index).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "cpu/fft/row_engine.h"
#include "cpu/simd.h"

namespace orvane::cpu_engine {

// ---- butterflies --------------------------------------------------------

template <typename T>
inline void bf4(const cvec<T>* x, cvec<T>* y, typename cvec<T>::mask_t im) {
  using V = cvec<T>;
  const V e0 = x[0] + x[2], e1 = x[1] + x[3];
  const V o0 = x[0] - x[2], o1 = V::roti(x[1] - x[3], im);
  y[0] = e0 + e1;
  y[1] = o0 + o1;
  y[2] = e0 - e1;
  y[3] = o0 - o1;
}

// 8-point DFT: radix-4 butterflies of the even and odd inputs joined by W8^q.
template <typename T>
inline void bf8(const cvec<T>* g, cvec<T>* y, typename cvec<T>::mask_t im, bool inverse) {
  using V = cvec<T>;
  const T c = T(0.7071067811865476);
  const T sci = inverse ? c : -c;
  V ev[4] = {g[0], g[2], g[4], g[6]}, od[4] = {g[1], g[3], g[5], g[7]};
  V E[4], O[4];
  bf4<T>(ev, E, im);
  bf4<T>(od, O, im);
  const V t[4] = {O[0], V::cmuls(O[1], c, sci), V::roti(O[2], im),
                  V::cmuls(O[3], -c, sci)};
  for (int q = 0; q < 4; ++q) {
    y[q] = E[q] + t[q];
    y[q + 4] = E[q] - t[q];
  }
}

template <typename T>
inline void bf3(const cvec<T>* x, cvec<T>* y, bool inverse) {
  using V = cvec<T>;
  const T C3 = T(-0.5);
  const T S3 = inverse ? T(0.8660254037844386) : T(-0.8660254037844386);
  const V t1 = x[1] + x[2];
  y[0] = x[0] + t1;
  const V b = V::fma(t1, C3, x[0]);
  const V c = ((x[1] - x[2]) * S3).muli();
  y[1] = b + c;
  y[2] = b - c;
}

template <typename T>
inline void bf5(const cvec<T>* x, cvec<T>* y, bool inverse) {
  using V = cvec<T>;
  const T C1 = T(0.30901699437494745), C2 = T(-0.8090169943749475);
  const T S1 = inverse ? T(-0.9510565162951535) : T(0.9510565162951535);
  const T S2 = inverse ? T(-0.5877852522924731) : T(0.5877852522924731);
  const V a1 = x[1] + x[4], a2 = x[2] + x[3];
  const V d1 = x[1] - x[4], d2 = x[2] - x[3];
  y[0] = x[0] + a1 + a2;
  const V b1 = V::fma(a2, C2, V::fma(a1, C1, x[0]));
  const V b2 = V::fma(a2, C1, V::fma(a1, C2, x[0]));
  const V c1 = V::fma(d2, S2, d1 * S1).muli();
  const V c2 = V::fma(d2, -S1, d1 * S2).muli();
  y[1] = b1 - c1;
  y[4] = b1 + c1;
  y[2] = b2 - c2;
  y[3] = b2 + c2;
}

template <typename T>
inline void bf7(const cvec<T>* x, cvec<T>* y, bool inverse) {
  using V = cvec<T>;
  const T C1 = T(0.6234898018587336), C2 = T(-0.2225209339563144),
          C3 = T(-0.9009688679024191);
  const T sg = inverse ? T(-1) : T(1);
  const T S1 = sg * T(0.7818314824680298), S2 = sg * T(0.9749279121818236),
          S3 = sg * T(0.4338837391175581);
  const V a1 = x[1] + x[6], a2 = x[2] + x[5], a3 = x[3] + x[4];
  const V d1 = x[1] - x[6], d2 = x[2] - x[5], d3 = x[3] - x[4];
  y[0] = x[0] + a1 + a2 + a3;
  const V b1 = V::fma(a3, C3, V::fma(a2, C2, V::fma(a1, C1, x[0])));
  const V b2 = V::fma(a3, C1, V::fma(a2, C3, V::fma(a1, C2, x[0])));
  const V b3 = V::fma(a3, C2, V::fma(a2, C1, V::fma(a1, C3, x[0])));
  const V c1 = V::fma(d3, S3, V::fma(d2, S2, d1 * S1)).muli();
  const V c2 = V::fma(d3, -S1, V::fma(d2, -S3, d1 * S2)).muli();
  const V c3 = V::fma(d3, S2, V::fma(d2, -S1, d1 * S3)).muli();
  y[1] = b1 - c1;
  y[6] = b1 + c1;
  y[2] = b2 - c2;
  y[5] = b2 + c2;
  y[3] = b3 - c3;
  y[4] = b3 + c3;
}

// 16-point DFT as 4 x 4: radix-4 butterflies over inputs a, a+4, a+8, a+12,
// the constant twiddles W16^(a*q), then radix-4 butterflies across a.
template <typename T>
inline void bf16(const cvec<T>* x, cvec<T>* y, typename cvec<T>::mask_t im, bool inverse) {
  using V = cvec<T>;
  const T C1 = T(0.9238795325112867), S1 = T(0.3826834323650898), H = T(0.7071067811865476);
  const T sg = inverse ? T(1) : T(-1);
  V t[16];
  for (int a = 0; a < 4; ++a) {
    const V g[4] = {x[a], x[a + 4], x[a + 8], x[a + 12]};
    bf4<T>(g, t + 4 * a, im);
  }
  t[5] = V::cmuls(t[5], C1, sg * S1);    // W16^1
  t[6] = V::cmuls(t[6], H, sg * H);      // W16^2
  t[7] = V::cmuls(t[7], S1, sg * C1);    // W16^3
  t[9] = V::cmuls(t[9], H, sg * H);      // W16^2
  t[10] = V::roti(t[10], im);            // W16^4
  t[11] = V::cmuls(t[11], -H, sg * H);   // W16^6
  t[13] = V::cmuls(t[13], S1, sg * C1);  // W16^3
  t[14] = V::cmuls(t[14], -H, sg * H);   // W16^6
  t[15] = V::cmuls(t[15], -C1, -sg * S1);  // W16^9
  for (int q = 0; q < 4; ++q) {
    const V g[4] = {t[q], t[4 + q], t[8 + q], t[12 + q]};
    V o[4];
    bf4<T>(g, o, im);
    for (int qq = 0; qq < 4; ++qq) y[q + 4 * qq] = o[qq];
  }
}

// Runs the radix-R butterfly with the direction in the form the radix uses.
template <typename T, int R>
struct Butterfly {
  static constexpr int radix = R;
  typename cvec<T>::mask_t im;
  bool inverse;
  void operator()(const cvec<T>* x, cvec<T>* y) const {
    if constexpr (R == 2) {
      y[0] = x[0] + x[1];
      y[1] = x[0] - x[1];
    } else if constexpr (R == 4) {
      bf4<T>(x, y, im);
    } else if constexpr (R == 8) {
      bf8<T>(x, y, im, inverse);
    } else if constexpr (R == 3) {
      bf3<T>(x, y, inverse);
    } else if constexpr (R == 5) {
      bf5<T>(x, y, inverse);
    } else {
      bf7<T>(x, y, inverse);
    }
  }
};

// ---- twiddled single passes ---------------------------------------------

// The passes work on units of one column vector of one group, unit
// k * (Ls / VC) + j / VC; [lo, hi) selects a run of units so that one pass of
// a long row can be shared out (hi < 0: up to the end).
template <typename T>
inline int64_t pass_units(int n, int r, int Ls) {
  return static_cast<int64_t>(n / (r * Ls)) * (Ls / cvec<T>::VC);
}

// Twiddle tables run unit-major, so that a step reads them as one forward
// stream: for each column vector jv of a step, the twiddles it multiplies by
// follow each other, each as one vector of VC (cos, sin) pairs, one per
// column, tw_vals<T>() values per twiddle (cvec::tw_cs reads them, so the
// table ends with kTwSlack spare values).
template <typename T>
constexpr int tw_vals() {
  return 2 * cvec<T>::VC;
}

// Calls fn(k, jv0, jv1) for the column vectors [jv0, jv1) of group k that
// make up the units [lo, hi); the kernels below then step through a group
// with pointer increments alone (a group's points never cross a segment of a
// padded row: Ls, and R*Ls before the last step, divide the segment).
template <typename T, typename Fn>
inline void for_group_runs(int Ls, int64_t lo, int64_t hi, Fn&& fn) {
  const int64_t per = Ls / cvec<T>::VC;
  // (A row's serial sweep starts at 0: no division on that path.)
  int64_t k = 0, jv0 = lo;
  if (lo >= per) {
    k = lo / per;
    jv0 = lo % per;
  }
  while (lo < hi) {
    const int64_t jv1 = std::min<int64_t>(per, jv0 + (hi - lo));
    fn(k, jv0, jv1);
    lo += jv1 - jv0;
    ++k;
    jv0 = 0;
  }
}

// One column vector of a twiddled radix-R pass: inputs at x + u*nt2 (u < R),
// outputs at out + q*os2 (q < R).
template <typename T, int R, bool SC>
[[gnu::always_inline]] inline void single_vec(const T* x, ptrdiff_t nt2, const T* tw, T* out,
                                              ptrdiff_t os2, T scale, const Butterfly<T, R>& bf) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  V g[R], y[R];
  g[0] = V::load(x);
  for (int u = 1; u < R; ++u)
    g[u] = V::cmul_tw(V::load(x + u * nt2), tw + (u - 1) * W);
  bf(g, y);
  for (int q = 0; q < R; ++q) {
    V o = SC ? y[q].scaled(scale) : y[q];
    o.store(out + q * os2);
  }
}

template <typename T, int R, bool SC, class PI = NoPad, class PO = NoPad>
inline void rpass_loop(const T* src, T* dst, int n, int Ls, const T* tab, T scale,
                       const Butterfly<T, R>& bf, int64_t lo, int64_t hi, const PI& pin,
                       const PO& pout) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  const ptrdiff_t nt2 = 2 * pin.at(n / R);               // input stride
  const ptrdiff_t ls2 = 2 * static_cast<ptrdiff_t>(Ls);  // output stride
  for_group_runs<T>(Ls, lo, hi, [&](int64_t k, int64_t jv0, int64_t jv1) {
    const int64_t j0 = V::VC * jv0;
    const T* s = src + 2 * pin.at(k * Ls + j0);
    T* d = dst + 2 * pout.at(k * R * Ls + j0);
    const T* tw = tab + jv0 * (R - 1) * W;
    for (int64_t jv = jv0; jv < jv1; ++jv) {
      single_vec<T, R, SC>(s, nt2, tw, d, ls2, scale, bf);
      s += 2 * V::VC;
      d += 2 * V::VC;
      tw += (R - 1) * W;
    }
  });
}

template <typename T, int R, class PI = NoPad, class PO = NoPad>
inline void rpass_r(const T* src, T* dst, int n, int Ls, const T* tab, T scale,
                    const Butterfly<T, R>& bf, int64_t lo, int64_t hi, const PI& pin,
                    const PO& pout) {
  if (Ls < 1) return;
  const int64_t total = pass_units<T>(n, R, Ls);
  if (total <= 0) return;
  if (hi < 0 || hi > total) hi = total;
  if (scale != T(1))
    rpass_loop<T, R, true>(src, dst, n, Ls, tab, scale, bf, lo, hi, pin, pout);
  else
    rpass_loop<T, R, false>(src, dst, n, Ls, tab, scale, bf, lo, hi, pin, pout);
}

template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass2(const T* src, T* dst, int n, int Ls, const T* tab, T scale,
                   int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 2>(src, dst, n, Ls, tab, scale, Butterfly<T, 2>{cvec<T>::imask(false), false}, lo,
                hi, pin, pout);
}
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass4(const T* src, T* dst, int n, int Ls, const T* tab,
                   typename cvec<T>::mask_t im, T scale, int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 4>(src, dst, n, Ls, tab, scale, Butterfly<T, 4>{im, false}, lo, hi, pin, pout);
}
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass8(const T* src, T* dst, int n, int Ls, const T* tab,
                   typename cvec<T>::mask_t im, bool inverse, T scale, int64_t lo = 0,
                   int64_t hi = -1, const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 8>(src, dst, n, Ls, tab, scale, Butterfly<T, 8>{im, inverse}, lo, hi, pin, pout);
}
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass3(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse,
                   T scale, int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 3>(src, dst, n, Ls, tab, scale, Butterfly<T, 3>{cvec<T>::imask(inverse), inverse},
                lo, hi, pin, pout);
}
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass5(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse,
                   T scale, int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 5>(src, dst, n, Ls, tab, scale, Butterfly<T, 5>{cvec<T>::imask(inverse), inverse},
                lo, hi, pin, pout);
}
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass7(const T* src, T* dst, int n, int Ls, const T* tab, bool inverse,
                   T scale, int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  rpass_r<T, 7>(src, dst, n, Ls, tab, scale, Butterfly<T, 7>{cvec<T>::imask(inverse), inverse},
                lo, hi, pin, pout);
}

// One column vector of a radix-8 pass (double) whose twiddles W^(u*j),
// u < 8, come from W^j alone (RowPlan::powers_off, pw: the vector's W^j,
// the table's interleaved (cos, sin) of its columns): each other power is
// the product of two before it (W^2 = W*W, W^3 = W*W^2, W^4 = W^2*W^2, ...,
// W^7 = W^3*W^4).  Inputs at x + u*nt2, outputs to y (every operation
// lane by lane: a vector of any two neighbouring columns gets each column's
// bits).
[[gnu::always_inline]] inline void powers8_bfly(const double* x, ptrdiff_t nt2, const double* pw,
                                                const Butterfly<double, 8>& bf,
                                                cvec<double> (&y)[8]) {
  using V = cvec<double>;
  __m256d c[8], s[8];
  V::tw_cs(pw, c[1], s[1]);
  V::twmul(c[1], s[1], c[1], s[1], c[2], s[2]);
  V::twmul(c[1], s[1], c[2], s[2], c[3], s[3]);
  V::twmul(c[2], s[2], c[2], s[2], c[4], s[4]);
  V::twmul(c[1], s[1], c[4], s[4], c[5], s[5]);
  V::twmul(c[2], s[2], c[4], s[4], c[6], s[6]);
  V::twmul(c[3], s[3], c[4], s[4], c[7], s[7]);
  V g[8];
  g[0] = V::load(x);
  for (int u = 1; u < 8; ++u) g[u] = V::cmulv(V::load(x + u * nt2), c[u], s[u]);
  bf(g, y);
}

// As powers8_bfly, output q to out + q*os2 (times scale with SC).
template <bool SC>
[[gnu::always_inline]] inline void powers8_vec(const double* x, ptrdiff_t nt2, const double* pw,
                                               double* out, ptrdiff_t os2, double scale,
                                               const Butterfly<double, 8>& bf) {
  cvec<double> y[8];
  powers8_bfly(x, nt2, pw, bf, y);
  for (int q = 0; q < 8; ++q) (SC ? y[q].scaled(scale) : y[q]).store(out + q * os2);
}

// The last step of a plan as such a pass: one group, column vectors [lo,
// hi) of Ls / VC, from src in the layout pin to dst (plain) times scale.
template <class PI>
inline void rpass8_powers(const double* src, double* dst, int n, int Ls, const double* pw,
                          __m256d im, bool inverse, double scale, int64_t lo, int64_t hi,
                          const PI& pin) {
  const Butterfly<double, 8> bf{im, inverse};
  const ptrdiff_t nt2 = 2 * pin.at(n / 8), os2 = 2 * static_cast<ptrdiff_t>(Ls);
  for (int64_t jv = lo; jv < hi; ++jv) {
    const double* x = src + 2 * pin.at(cvec<double>::VC * jv);
    double* out = dst + 2 * cvec<double>::VC * jv;
    const double* w = pw + jv * tw_vals<double>();
    if (scale != 1.0)
      powers8_vec<true>(x, nt2, w, out, os2, scale, bf);
    else
      powers8_vec<false>(x, nt2, w, out, os2, scale, bf);
  }
}

// Two radix-8 passes at Ls = L and 8L in one sweep, block by block.  A block
// is one cache line of each of the 64 runs a group of the second pass reads
// through the first (2 VC columns j0 .. j0 + 2VC - 1 of the first pass's
// groups k2 + u*K2, u < 8): the first pass writes them into a small buffer
// that stays in L1, the second reads them there and writes the block's 64
// output lines, each whole before it moves on.  Units are blocks; the
// arithmetic of every column is that of rpass8 twice (same results to the
// bit).
template <typename T>
inline int64_t pair8_units(int n, int L) {
  return static_cast<int64_t>(n / (64 * L)) * (L / (2 * cvec<T>::VC));
}

// Columns of a block: a cache line.
template <typename T>
constexpr int pair8_block_cols() {
  return 2 * cvec<T>::VC;
}

// One block: input i of the first pass's run u at s + u*us2 + i*nt2 (the
// block's columns j0 .. j0 + 2VC - 1 from s on), the second pass's output q
// of column vector h at y + 2*(q*L + h*VC), its input i's at + i*ls2.
template <typename T, bool SC>
[[gnu::always_inline]] inline void pair8_block(const T* s, ptrdiff_t us2, ptrdiff_t nt2, int L,
                                               int j0, const T* ta, const T* tb, T* y,
                                               T scale, const Butterfly<T, 8>& bf, T* mid) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  constexpr int BW = pair8_block_cols<T>();
  const ptrdiff_t ls2 = 2 * 8 * static_cast<ptrdiff_t>(L);
  for (int u = 0; u < 8; ++u)
    for (int h = 0; h < 2; ++h)
      single_vec<T, 8, false>(s + u * us2 + 2 * h * V::VC, nt2, ta + (j0 / V::VC + h) * 7 * W,
                              mid + 2 * (8 * u * BW + h * V::VC), 2 * BW, T(1), bf);
  for (int q = 0; q < 8; ++q)
    for (int h = 0; h < 2; ++h)
      single_vec<T, 8, SC>(mid + 2 * (q * BW + h * V::VC), 2 * 8 * BW,
                           tb + ((q * L + j0) / V::VC + h) * 7 * W,
                           y + 2 * (static_cast<ptrdiff_t>(q) * L + h * V::VC), ls2, scale, bf);
}

template <typename T, bool SC>
inline void pair8_loop(const T* src, T* dst, int n, int L, const T* ta, const T* tb, T scale,
                       const Butterfly<T, 8>& bf, int64_t lo, int64_t hi) {
  constexpr int BW = pair8_block_cols<T>();
  const int64_t K2 = n / (64 * L), per = L / BW;
  const ptrdiff_t nt2 = 2 * static_cast<ptrdiff_t>(n / 8);
  alignas(64) T mid[2 * 64 * BW];
  for (int64_t b = lo; b < hi; ++b) {
    const int64_t k2 = b / per;
    const int j0 = static_cast<int>(b % per) * BW;
    pair8_block<T, SC>(src + 2 * (k2 * L + j0), 2 * K2 * L, nt2, L, j0, ta, tb,
                       dst + 2 * (k2 * 64 * L + j0), scale, bf, mid);
  }
}

template <typename T>
inline void rpass8_pair(const T* src, T* dst, int n, int L, const T* ta, const T* tb,
                        typename cvec<T>::mask_t im, bool inverse, T scale, int64_t lo,
                        int64_t hi) {
  const Butterfly<T, 8> bf{im, inverse};
  if (scale != T(1))
    pair8_loop<T, true>(src, dst, n, L, ta, tb, scale, bf, lo, hi);
  else
    pair8_loop<T, false>(src, dst, n, L, ta, tb, scale, bf, lo, hi);
}

// ---- fused steps ----------------------------------------------------------

// Two passes in one sweep: radix RA at stride Ls, then radix RB at stride
// RA*Ls (RA = RB = 4, 8, 3 or 5, 4 then 8, or 2 then 3, 5 or 7); the RA*RB
// intermediate vectors stay in registers (or spill to the stack, which is in
// L1 anyway).  Twiddles of a column vector: the RA-1 of the first stage, then
// for q = 0 .. RA-1 the RB-1 of column j + q*Ls in the second.
//
// Derived form (DER), for steps whose full table would not stay in the
// caches: with W = W_{RR*Ls}, the first-stage twiddles are W^(j*RB*u) and the
// second-stage twiddle of column j + q*Ls is W^(j*a) * W_RR^(q*a).  The
// RA-1 + RB-1 powers W^(j*e) a column needs are W^(jh*B*e) * W^(jl*e) for
// j = jh*B + jl; the table holds the (RA-1)*(RB-1) constants W_RR^(q*a),
// q >= 1 (vector form), the powers of jl = 0 .. B-1 (vector form, B/VC
// column vectors) and those of jh = 0 .. Ls/B - 1 as scalar (cos, sin) pairs.
constexpr int kDerivedB = 128;

template <int RA, int RB, bool DER>
constexpr int fused_tw_per_col() {
  return DER ? RA - 1 + RB - 1 : RA * RB - 1;
}

// Offsets (in T) of the low and high power tables of a derived step.
template <typename T>
inline size_t derived_low_off(int ra, int rb) {
  return static_cast<size_t>(ra - 1) * (rb - 1) * tw_vals<T>();
}
template <typename T>
inline size_t derived_high_off(int ra, int rb) {
  return derived_low_off<T>(ra, rb) +
         static_cast<size_t>(kDerivedB / cvec<T>::VC) * (ra - 1 + rb - 1) * tw_vals<T>();
}

// A derived twiddle is held in loc in the form cmulv takes (VC cosines,
// then VC sines, each twice), tw_loc_vals<T>() values: the loads that
// follow its stores then forward from them whole.
template <typename T>
constexpr int tw_loc_vals() {
  return 4 * cvec<T>::VC;
}

// Twiddle e of a column vector as cosines and sines: from a table (packed)
// or, derived form, from loc.
template <typename T, bool DER>
[[gnu::always_inline]] inline void tw_get(const T* tw, int e, decltype(cvec<T>::load(tw).v)& c,
                                          decltype(cvec<T>::load(tw).v)& s) {
  using V = cvec<T>;
  if constexpr (DER) {
    constexpr int WL = tw_loc_vals<T>();
    c = V::load(tw + e * WL).v;
    s = V::load(tw + e * WL + WL / 2).v;
  } else {
    V::tw_cs(tw + e * tw_vals<T>(), c, s);
  }
}

// The twiddles of column vector jv of a fused step whose table starts at
// tab0: in the table, or (derived form) computed into loc.
template <typename T, int RA, int RB, bool DER>
[[gnu::always_inline]] inline const T* fused_tw(const T* tab0, int64_t jv, T* loc) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  constexpr int PC = fused_tw_per_col<RA, RB, DER>();
  if constexpr (!DER) {
    (void)loc;
    return tab0 + jv * PC * W;
  } else {
    constexpr int64_t BV = kDerivedB / V::VC;
    const T* lw = tab0 + derived_low_off<T>(RA, RB) + (jv % BV) * PC * W;
    const T* hw = tab0 + derived_high_off<T>(RA, RB) + (jv / BV) * PC * 2;
    constexpr int WL = tw_loc_vals<T>();
    for (int e = 0; e < PC; ++e) {
      decltype(V::load(lw).v) lc, ls, c, sn;
      V::tw_cs(lw + e * W, lc, ls);
      V::twmul(lc, ls, V::bcast(hw[2 * e]), V::bcast(hw[2 * e + 1]), c, sn);
      V(c).store(loc + e * WL);
      V(sn).store(loc + e * WL + WL / 2);
    }
    return loc;
  }
}

// How a column vector of a step goes out: whole, or (WrapStore) with its
// high half `back` values before its place.  The rotated last step
// (rfused_rotated) stores its last vector that way: that vector holds the
// last columns of each run in its low half and the first ones in its high
// half.
struct PlainStore {
  template <typename T>
  void operator()(const cvec<T>& v, T* p) const {
    v.store(p);
  }
};
struct WrapStore {
  ptrdiff_t back;
  template <typename T>
  void operator()(const cvec<T>& v, T* p) const {
    __m256d d;
    if constexpr (sizeof(T) == sizeof(double))
      d = v.v;
    else
      d = _mm256_castps_pd(v.v);
    _mm_storeu_pd(reinterpret_cast<double*>(p), _mm256_castpd256_pd128(d));
    _mm_storeu_pd(reinterpret_cast<double*>(p + cvec<T>::VC - back), _mm256_extractf128_pd(d, 1));
  }
};

// One column vector of a fused step: inputs at x + a*s2 + b*q2 (a < RB,
// b < RA), output q + qq*RA at out + (q + qq*RA)*os2; tw from fused_tw, cst
// the derived form's constants (the start of the step's table).
template <typename T, int RA, int RB, bool SC, bool DER, class ST = PlainStore>
[[gnu::always_inline]] inline void fused_vec(const T* x, ptrdiff_t q2, ptrdiff_t s2,
                                             const T* tw, const T* cst, T* out, ptrdiff_t os2,
                                             const Butterfly<T, RA>& bfa,
                                             const Butterfly<T, RB>& bfb, T scale,
                                             const ST& put = {}) {
  using V = cvec<T>;
  constexpr int RR = RA * RB;
  constexpr int W = tw_vals<T>();
  V t[RR];
  V wc[RA], ws[RA];
  for (int b = 1; b < RA; ++b) tw_get<T, DER>(tw, b - 1, wc[b].v, ws[b].v);
  for (int a = 0; a < RB; ++a) {
    V xa[RA];
    const T* base = x + a * s2;
    xa[0] = V::load(base);
    for (int b = 1; b < RA; ++b) xa[b] = V::cmulv(V::load(base + b * q2), wc[b].v, ws[b].v);
    bfa(xa, t + RA * a);
  }
  for (int q = 0; q < RA; ++q) {
    V g[RB], y[RB];
    g[0] = t[q];
    if constexpr (DER) {
      for (int a = 1; a < RB; ++a) {
        decltype(V::load(tw).v) c, sn;
        tw_get<T, DER>(tw, RA - 1 + a - 1, c, sn);
        if (q == 0) {
          g[a] = V::cmulv(t[RA * a], c, sn);
          continue;
        }
        const T* k = cst + ((q - 1) * (RB - 1) + a - 1) * W;
        decltype(V::load(k).v) kc, ks, cq, sq;
        V::tw_cs(k, kc, ks);
        V::twmul(c, sn, kc, ks, cq, sq);
        g[a] = V::cmulv(t[RA * a + q], cq, sq);
      }
    } else {
      (void)cst;
      const T* twq = tw + (RA - 1 + q * (RB - 1)) * W;
      for (int a = 1; a < RB; ++a)
        g[a] = V::cmul_tw(t[RA * a + q], twq + (a - 1) * W);
    }
    bfb(g, y);
    T* o = out + q * os2;
    for (int qq = 0; qq < RB; ++qq) {
      V v = SC ? y[qq].scaled(scale) : y[qq];
      put(v, o + qq * RA * os2);
    }
  }
}

template <typename T, int RA, int RB, bool SC, bool DER, class PI = NoPad, class PO = NoPad>
inline void rfused_loop(const T* tab0, const T* src, T* dst, int n, int Ls,
                        const Butterfly<T, RA>& bfa, const Butterfly<T, RB>& bfb, T scale,
                        int64_t lo, int64_t hi, const PI& pin, const PO& pout) {
  using V = cvec<T>;
  constexpr int RR = RA * RB;
  constexpr int PC = fused_tw_per_col<RA, RB, DER>();
  alignas(32) T loc[DER ? PC * tw_loc_vals<T>() : 1];
  const ptrdiff_t q2 = 2 * pin.at(n / RA);  // between a butterfly's inputs
  const ptrdiff_t s2 = 2 * pin.at(n / RR);  // = Q * Ls
  const ptrdiff_t ls2 = 2 * pout.stride(Ls);
  for_group_runs<T>(Ls, lo, hi, [&](int64_t k, int64_t jv0, int64_t jv1) {
    const int64_t j0 = V::VC * jv0;
    const T* s = src + 2 * pin.at(k * Ls + j0);
    T* d = dst + 2 * pout.at(k * RR * Ls + j0);
    for (int64_t jv = jv0; jv < jv1; ++jv) {
      fused_vec<T, RA, RB, SC, DER>(s, q2, s2, fused_tw<T, RA, RB, DER>(tab0, jv, loc), tab0, d,
                                    ls2, bfa, bfb, scale);
      s += 2 * V::VC;
      d += 2 * V::VC;
    }
  });
}

// A fused step over units [lo, hi) of its sweep (hi < 0: to the end).
template <typename T, int RA, int RB, class PI = NoPad, class PO = NoPad>
inline void rfused(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                   const Butterfly<T, RA>& bfa, const Butterfly<T, RB>& bfb, T scale,
                   int64_t lo, int64_t hi, const PI& pin, const PO& pout) {
  if (Ls <= 0) return;
  const int64_t total = pass_units<T>(n, RA * RB, Ls);
  if (total <= 0) return;
  if (hi < 0 || hi > total) hi = total;
  const bool sc = scale != T(1);
  if (derived && sc)
    rfused_loop<T, RA, RB, true, true>(tab, src, dst, n, Ls, bfa, bfb, scale, lo, hi, pin, pout);
  else if (derived)
    rfused_loop<T, RA, RB, false, true>(tab, src, dst, n, Ls, bfa, bfb, scale, lo, hi, pin, pout);
  else if (sc)
    rfused_loop<T, RA, RB, true, false>(tab, src, dst, n, Ls, bfa, bfb, scale, lo, hi, pin, pout);
  else
    rfused_loop<T, RA, RB, false, false>(tab, src, dst, n, Ls, bfa, bfb, scale, lo, hi, pin, pout);
}

// The last step of a two-step plan on a rotated row (RowPlan::rotated_off
// in row_engine.h) into y 16 bytes past a 32-byte boundary: column vector jv
// holds columns D + VC*jv on, D = shifted_cols, and stores on 32-byte
// boundaries; the last one, columns Ls-VC+D .. Ls-1 and 0 .. D-1, wraps
// its high half back to the start of its runs.  The step is the row's only
// group (n = RA*RB*Ls).  tab: the twiddles of those columns.
template <typename T, int RA, int RB, bool SC>
inline void rfused_rotated_loop(const T* src, T* dst, int n, int Ls, const T* tab,
                                const Butterfly<T, RA>& bfa, const Butterfly<T, RB>& bfb,
                                T scale, int64_t lo, int64_t hi) {
  using V = cvec<T>;
  constexpr int W = tw_vals<T>();
  constexpr int PC = fused_tw_per_col<RA, RB, false>();
  constexpr int D = shifted_cols<T>();
  const ptrdiff_t q2 = 2 * static_cast<ptrdiff_t>(n / RA);
  const ptrdiff_t s2 = 2 * static_cast<ptrdiff_t>(Ls);
  const int64_t last = Ls / V::VC - 1;
  for (int64_t jv = lo; jv < hi; ++jv) {
    const T* s = src + 2 * V::VC * jv;
    T* d = dst + 2 * (D + V::VC * jv);
    const T* tw = tab + jv * PC * W;
    if (jv < last)
      fused_vec<T, RA, RB, SC, false>(s, q2, s2, tw, tab, d, s2, bfa, bfb, scale);
    else
      fused_vec<T, RA, RB, SC, false>(s, q2, s2, tw, tab, d, s2, bfa, bfb, scale,
                                      WrapStore{s2});
  }
}

template <typename T, int RA, int RB>
inline void rfused_rotated(const T* src, T* dst, int n, int Ls, const T* tab,
                           const Butterfly<T, RA>& bfa, const Butterfly<T, RB>& bfb, T scale,
                           int64_t lo, int64_t hi) {
  if (scale != T(1))
    rfused_rotated_loop<T, RA, RB, true>(src, dst, n, Ls, tab, bfa, bfb, scale, lo, hi);
  else
    rfused_rotated_loop<T, RA, RB, false>(src, dst, n, Ls, tab, bfa, bfb, scale, lo, hi);
}

template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass16(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                    typename cvec<T>::mask_t im, T scale, int64_t lo = 0, int64_t hi = -1,
                    const PI& pin = {}, const PO& pout = {}) {
  const Butterfly<T, 4> bf{im, false};
  rfused<T, 4, 4>(src, dst, n, Ls, tab, derived, bf, bf, scale, lo, hi, pin, pout);
}

// Radix 4 then radix 8 in one sweep (32 points).
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass32(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                    typename cvec<T>::mask_t im, bool inverse, T scale, int64_t lo = 0,
                    int64_t hi = -1, const PI& pin = {}, const PO& pout = {}) {
  rfused<T, 4, 8>(src, dst, n, Ls, tab, derived, Butterfly<T, 4>{im, inverse},
                  Butterfly<T, 8>{im, inverse}, scale, lo, hi, pin, pout);
}

// Two radix-8 passes in one sweep (64 points): each column gets the
// operations of rpass8 at Ls and at 8*Ls, with the 64 values held between
// them (mostly on the stack) instead of written out and read back.
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass64(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                    typename cvec<T>::mask_t im, bool inverse, T scale, int64_t lo = 0,
                    int64_t hi = -1, const PI& pin = {}, const PO& pout = {}) {
  const Butterfly<T, 8> bf{im, inverse};
  rfused<T, 8, 8>(src, dst, n, Ls, tab, derived, bf, bf, scale, lo, hi, pin, pout);
}

template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass9(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                   bool inverse, T scale, int64_t lo = 0, int64_t hi = -1,
                   const PI& pin = {}, const PO& pout = {}) {
  const Butterfly<T, 3> bf{cvec<T>::imask(inverse), inverse};
  rfused<T, 3, 3>(src, dst, n, Ls, tab, derived, bf, bf, scale, lo, hi, pin, pout);
}

template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass25(const T* src, T* dst, int n, int Ls, const T* tab, bool derived,
                    bool inverse, T scale, int64_t lo = 0, int64_t hi = -1,
                    const PI& pin = {}, const PO& pout = {}) {
  const Butterfly<T, 5> bf{cvec<T>::imask(inverse), inverse};
  rfused<T, 5, 5>(src, dst, n, Ls, tab, derived, bf, bf, scale, lo, hi, pin, pout);
}

// Radix 2 then radix rb = 3, 5 or 7 in one sweep.
template <typename T, class PI = NoPad, class PO = NoPad>
inline void rpass2x(const T* src, T* dst, int n, int Ls, const T* tab, bool derived, int rb,
                    bool inverse, T scale, int64_t lo = 0, int64_t hi = -1,
                    const PI& pin = {}, const PO& pout = {}) {
  const auto im = cvec<T>::imask(inverse);
  const Butterfly<T, 2> b2{im, inverse};
  switch (rb) {
    case 3:
      rfused<T, 2, 3>(src, dst, n, Ls, tab, derived, b2, Butterfly<T, 3>{im, inverse}, scale,
                        lo, hi, pin, pout);
      break;
    case 5:
      rfused<T, 2, 5>(src, dst, n, Ls, tab, derived, b2, Butterfly<T, 5>{im, inverse}, scale,
                        lo, hi, pin, pout);
      break;
    default:
      rfused<T, 2, 7>(src, dst, n, Ls, tab, derived, b2, Butterfly<T, 7>{im, inverse}, scale,
                        lo, hi, pin, pout);
      break;
  }
}

// ---- first passes (stride 1, no twiddles, no scale) ----------------------

// Writes the R outputs of each of the VC columns starting at column k as R
// consecutive complex values per column (dst + R*k').
//
// Up to 8 values a column, each 128-bit half goes out as a store of its own
// (the high half's extract folds into the store): no shuffle at all, which
// leaves the shuffle port to the butterflies.  Measured on double rows in
// the caches, calls alternated in one process: c2c of 1024 and 2048 points
// (8-point first pass) 4 % faster, real rows of 4096 2 %; with the 16 values
// of a 16-point pass the stores become the bottleneck (4-9 % slower), so
// those pair the halves in registers first.
// ROT = D rotates each column's R values by D places (value q at q - D,
// the first D at the end): the layout of a rotated row (RowPlan).
template <int R, int ROT = 0>
inline void store_cols(double* dst, const cvec<double>* y, int k) {
  static_assert(ROT == 0 || ROT == 1);
  double* c0 = dst + 2 * R * k;
  double* c1 = c0 + 2 * R;
  if constexpr (R <= 8) {
    for (int q = 0; q < R; ++q) {
      const int at = (q + R - ROT) % R;
      _mm_storeu_pd(c0 + 2 * at, _mm256_castpd256_pd128(y[q].v));
      _mm_storeu_pd(c1 + 2 * at, _mm256_extractf128_pd(y[q].v, 1));
    }
    return;
  }
  for (int q = ROT; q < R + ROT; q += 2) {
    const __m256d a = y[q].v, b = y[(q + 1) % R].v;
    _mm256_storeu_pd(c0 + 2 * (q - ROT), _mm256_permute2f128_pd(a, b, 0x20));
    _mm256_storeu_pd(c1 + 2 * (q - ROT), _mm256_permute2f128_pd(a, b, 0x31));
  }
}

// Four columns of four values: the 64-bit pairs are interleaved in-lane and
// the 128-bit halves stored apart, so the stores carry half the transpose
// and the shuffle port is left to the butterflies (measured 5 % on rows of
// 256 to 1024 points in L1).
template <int R, int ROT = 0>
inline void store_cols(float* dst, const cvec<float>* y, int k) {
  static_assert(ROT == 0 || ROT == 2);
  for (int q = 0; q < R; q += 4) {
    // Values q, q+1 (the low pairs) and q+2, q+3 (the high pairs), rotated.
    const int lo_at = ROT == 0 ? 0 : q == 0 ? R - ROT : -ROT;
    const int hi_at = 2 - ROT;
    const __m256d y0 = _mm256_castps_pd(y[q].v), y1 = _mm256_castps_pd(y[q + 1].v);
    const __m256d y2 = _mm256_castps_pd(y[q + 2].v), y3 = _mm256_castps_pd(y[q + 3].v);
    const __m256d t0 = _mm256_unpacklo_pd(y0, y1), t1 = _mm256_unpackhi_pd(y0, y1);
    const __m256d t2 = _mm256_unpacklo_pd(y2, y3), t3 = _mm256_unpackhi_pd(y2, y3);
    double* base = reinterpret_cast<double*>(dst + 2 * (R * k + q));
    // Column c of the four: the low (c < 2) or high halves of the pairs.
    const __m256d lo[4] = {t0, t1, t0, t1}, hi[4] = {t2, t3, t2, t3};
    for (int c = 0; c < 2; ++c) {
      _mm_storeu_pd(base + c * R + lo_at, _mm256_castpd256_pd128(lo[c]));
      _mm_storeu_pd(base + c * R + hi_at, _mm256_castpd256_pd128(hi[c]));
    }
    for (int c = 2; c < 4; ++c) {
      _mm_storeu_pd(base + c * R + lo_at, _mm256_extractf128_pd(lo[c], 1));
      _mm_storeu_pd(base + c * R + hi_at, _mm256_extractf128_pd(hi[c], 1));
    }
  }
}

template <typename T>
inline void radix4_first_bf(const cvec<T>* g, cvec<T>* y, typename cvec<T>::mask_t im) {
  bf4<T>(g, y, im);
}

template <typename T>
inline void radix8_first_bf(const cvec<T>* g, cvec<T>* y, typename cvec<T>::mask_t im,
                            bool inverse) {
  bf8<T>(g, y, im, inverse);
}

// The butterflies of a first pass of radix R = 4, 8 or 16.
template <typename T, int R>
[[gnu::always_inline]] inline void first_bf(const cvec<T>* g, cvec<T>* y,
                                            typename cvec<T>::mask_t im, bool inverse) {
  if constexpr (R == 16)
    bf16<T>(g, y, im, inverse);
  else if constexpr (R == 8)
    radix8_first_bf<T>(g, y, im, inverse);
  else
    radix4_first_bf<T>(g, y, im);
}

// One column vector of a first pass of radix R = 4, 8 or 16: inputs at
// x + u*s2 (u < R), the R outputs of columns k .. k+VC-1 stored in place.
template <typename T, int R, int ROT = 0>
[[gnu::always_inline]] inline void first_vec(const T* x, ptrdiff_t s2, T* dst, int k,
                                             typename cvec<T>::mask_t im, bool inverse) {
  using V = cvec<T>;
  V g[R], y[R];
  for (int u = 0; u < R; ++u) g[u] = V::load(x + u * s2);
  first_bf<T, R>(g, y, im, inverse);
  store_cols<R, ROT>(dst, y, k);
}

// A first pass of R = RA*5 points (RA = 4 or 8): radix-RA butterflies over
// the inputs u2, u2+5, u2+10, ..., the constant twiddles W_R^(u2*k1), then
// radix-5 butterflies across u2; output k1 + RA*k2.  w holds W_R^j for
// j < R as (cos, sin) pairs in the direction of the transform.
template <typename T, int RA>
[[gnu::always_inline]] inline void first5_vec(const T* x, ptrdiff_t s2, T* dst, int k,
                                              const T* w, typename cvec<T>::mask_t im,
                                              bool inverse, int keep) {
  using V = cvec<T>;
  constexpr int R = RA * 5;
  const Butterfly<T, RA> bfa{im, inverse};
  const Butterfly<T, 5> bfb{im, inverse};
  V a[R], y[R];
#pragma GCC unroll 8
  for (int u2 = 0; u2 < 5; ++u2) {
    V g[RA];
#pragma GCC unroll 8
    for (int u1 = 0; u1 < RA; ++u1) g[u1] = V::load(x + (5 * u1 + u2) * s2);
    bfa(g, a + RA * u2);
  }
#pragma GCC unroll 8
  for (int k1 = 0; k1 < RA; ++k1) {
    V g[5], o[5];
    g[0] = a[k1];
#pragma GCC unroll 8
    for (int u2 = 1; u2 < 5; ++u2) {
      const int j = u2 * k1;  // below R: u2 < 5, k1 < RA
      g[u2] = k1 ? V::cmuls(a[RA * u2 + k1], w[2 * j], w[2 * j + 1]) : a[RA * u2];
    }
    bfb(g, o);
#pragma GCC unroll 8
    for (int k2 = 0; k2 < 5; ++k2) y[k1 + RA * k2] = o[k2];
  }
  if (keep == V::VC) {
    store_cols<R>(dst, y, k);
    return;
  }
  // The last vector, moved back over columns the one before it wrote:
  // only its last `keep` columns go out, so every column is written once.
  alignas(32) T part[2 * R * V::VC];
  store_cols<R>(part, y, 0);
  const int skip = V::VC - keep;
  std::copy(part + 2 * R * skip, part + 2 * R * V::VC, dst + 2 * R * (k + skip));
}

// Units of the 20- or 40-point first pass: column vectors of its n/R columns
// (at least VC), the last one moved back to end on the last column (it
// writes only the columns the others leave).
template <typename T>
inline int64_t first5_units(int n, int r) {
  return (n / r + cvec<T>::VC - 1) / cvec<T>::VC;
}

template <typename T>
inline void rpass5x_first(const T* src, T* dst, int n, int r, const T* w,
                          typename cvec<T>::mask_t im, bool inverse, int64_t lo = 0,
                          int64_t hi = -1) {
  using V = cvec<T>;
  const int Nt = n / r;
  const int64_t total = first5_units<T>(n, r);
  if (hi < 0 || hi > total) hi = total;
  const ptrdiff_t s2 = 2 * static_cast<ptrdiff_t>(Nt);
  for (int64_t u = lo; u < hi; ++u) {
    const int k0 = static_cast<int>(u) * V::VC;
    const int k = std::min(k0, Nt - V::VC);
    const int keep = std::min(V::VC, Nt - k0);
    if (r == 40)
      first5_vec<T, 8>(src + 2 * k, s2, dst, k, w, im, inverse, keep);
    else
      first5_vec<T, 4>(src + 2 * k, s2, dst, k, w, im, inverse, keep);
  }
}

// 16 x 16 first pass when n/16 is a whole number of column vectors (the
// caller checks it: there is no single-column tail).
template <typename T>
inline bool first16_ok(int n) {
  return n % (16 * cvec<T>::VC) == 0;
}

// The radix-4 first pass on a single column (the columns past the last
// full vector).
template <typename T>
inline void rpass4_first_scalar(const T* src, T* dst, int Nt, int k, bool inverse) {
  const T sgn = inverse ? T(1) : T(-1);
  const T* x0 = src + 2 * k;
  const T* x1 = src + 2 * (k + Nt);
  const T* x2 = src + 2 * (k + 2 * Nt);
  const T* x3 = src + 2 * (k + 3 * Nt);
  const T e0r = x0[0] + x2[0], e0i = x0[1] + x2[1];
  const T e1r = x1[0] + x3[0], e1i = x1[1] + x3[1];
  const T o0r = x0[0] - x2[0], o0i = x0[1] - x2[1];
  const T dr = x1[0] - x3[0], di = x1[1] - x3[1];
  const T o1r = -sgn * di, o1i = sgn * dr;  // sgn*i*(x1 - x3)
  T* y = dst + 8 * k;
  y[0] = e0r + e1r; y[1] = e0i + e1i;
  y[2] = o0r + o1r; y[3] = o0i + o1i;
  y[4] = e0r - e1r; y[5] = e0i - e1i;
  y[6] = o0r - o1r; y[7] = o0i - o1i;
}

// Units of a first pass: its column vectors, and one more for the columns
// past the last full vector.
template <typename T>
inline int64_t first_pass_units(int n, int r) {
  return (n / r) / cvec<T>::VC + 1;
}

// The first passes of 4, 8 and 16 points.  ROT rotates their outputs as
// store_cols does; the scalar tails (columns past the last whole vector) do
// not, so a rotated row has whole vectors only (build_plan).
template <typename T, class PO = NoPad, int ROT = 0>
inline void rpass4_first(const T* src, T* dst, int n, typename cvec<T>::mask_t im,
                         bool inverse, int64_t lo = 0, int64_t hi = -1,
                         const PO& pout = {}) {
  using V = cvec<T>;
  const int Nt = n / 4;
  const int nv = Nt & ~(V::VC - 1);
  const int64_t total = first_pass_units<T>(n, 4);
  if (hi < 0 || hi > total) hi = total;
  const int kend = static_cast<int>(std::min<int64_t>(hi * V::VC, nv));
  for (int k = static_cast<int>(lo * V::VC); k < kend; k += V::VC)
    first_vec<T, 4, ROT>(src + 2 * k, 2 * static_cast<ptrdiff_t>(Nt),
                          dst + 2 * pout.shift(4 * k), k, im, inverse);
  if (hi == total)
    for (int k = nv; k < Nt; ++k)
      rpass4_first_scalar(src, dst + 2 * pout.shift(4 * k), Nt, k, inverse);
}

template <typename T, class PO = NoPad, int ROT = 0>
inline void rpass8_first(const T* src, T* dst, int n, typename cvec<T>::mask_t im,
                         bool inverse, int64_t lo = 0, int64_t hi = -1,
                         const PO& pout = {}) {
  using V = cvec<T>;
  const int Nt = n / 8;
  const int nv = Nt & ~(V::VC - 1);
  const int64_t total = first_pass_units<T>(n, 8);
  if (hi < 0 || hi > total) hi = total;
  const int kend = static_cast<int>(std::min<int64_t>(hi * V::VC, nv));
  for (int k = static_cast<int>(lo * V::VC); k < kend; k += V::VC)
    first_vec<T, 8, ROT>(src + 2 * k, 2 * static_cast<ptrdiff_t>(Nt),
                          dst + 2 * pout.shift(8 * k), k, im, inverse);
  // Direct 8-point DFT of the remaining columns (unreachable under the
  // schedule rule, kept so the pass is complete on its own).
  const double s2pi = inverse ? 6.283185307179586 : -6.283185307179586;
  for (int k = nv; hi == total && k < Nt; ++k) {
    for (int q = 0; q < 8; ++q) {
      double re = 0, im2 = 0;
      for (int u = 0; u < 8; ++u) {
        const double th = s2pi * ((q * u) % 8) * 0.125;
        const double c = std::cos(th), s = std::sin(th);
        const double xr = src[2 * (k + u * Nt)], xi = src[2 * (k + u * Nt) + 1];
        re += xr * c - xi * s;
        im2 += xr * s + xi * c;
      }
      T* d = dst + 2 * pout.at(8 * k + q);
      d[0] = static_cast<T>(re);
      d[1] = static_cast<T>(im2);
    }
  }
}

template <typename T, class PO = NoPad, int ROT = 0>
inline void rpass16_first(const T* src, T* dst, int n, typename cvec<T>::mask_t im,
                          bool inverse, int64_t lo = 0, int64_t hi = -1,
                          const PO& pout = {}) {
  using V = cvec<T>;
  const int Nt = n / 16;
  const int64_t total = Nt / V::VC;
  if (hi < 0 || hi > total) hi = total;
  for (int64_t u = lo; u < hi; ++u) {
    const int k = static_cast<int>(u) * V::VC;
    first_vec<T, 16, ROT>(src + 2 * k, 2 * static_cast<ptrdiff_t>(Nt), dst + 2 * pout.shift(16 * k),
                     k, im, inverse);
  }
}

}  // namespace orvane::cpu_engine
