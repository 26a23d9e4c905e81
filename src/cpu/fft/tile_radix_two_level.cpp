// Two-level tile passes: 9 = 3x3, 16 = 4x4, 25 = 5x5. Each butterfly runs p
// column DFTs, multiplies by the inner twiddles exp(i*sgn*2*pi*a0*k0/r) and
// runs p row DFTs, so a radix of p*p costs one pass instead of two.
#include <cmath>

#include "cpu/fft/tile_kernels.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

// The kernels are forced inline: the passes and the first pass from the rows
// both call them, and with two callers the compiler kept them out of line
// (25-point passes 4-7 % slower).
template <class T, int P, bool INV>
struct InnerDft {
  using W = simd::half_of<T>;
  // P-point DFT used for both the columns and the rows of a two-level butterfly. The last branch
  // serves P = 5.
  [[gnu::always_inline]] void operator()(const W* gr, const W* gi, W* yr, W* yi) const {
    constexpr T sgn = INV ? T(1) : T(-1);
    if constexpr (P == 3) tile::reg_dft3<T>(gr, gi, yr, yi, sgn);
    else if constexpr (P == 4) tile::reg_dft4<INV>(gr, gi, yr, yi);
    else tile::reg_dft5<T>(gr, gi, yr, yi, sgn);
  }
};

// Writes the input index as a0 + P*m and the output index as k0 + P*k1. The exponent then splits
// into m*k0/P (column DFT), a0*k0/P^2 (inner twiddle) and a0*k1/P (row DFT); the m*k1 term is a
// whole number of turns and drops out.
template <class T, int P, bool INV>
struct TwoLevelDft {
  using W = simd::half_of<T>;
  // The products a0*k0 run up to (P-1)^2, and the table is indexed by the product itself: 5, 10
  // and 17 entries for P = 3, 4 and 5.
  static constexpr int E = (P - 1) * (P - 1) + 1;
  T cr[E], ci[E];

  // Fills the table with cos and sin calls, so an object is built once per pass and not per
  // butterfly. Angles are computed in double and rounded to T only at the end, which keeps the
  // float table accurate.
  TwoLevelDft() {
    const double sigma = INV ? 6.283185307179586 : -6.283185307179586;
    // The value of 1/(P*P). For P = 4 forward, e = 2 gives th = -2*pi*2/16 = -pi/4.
    const double inv_r = P == 3 ? 0.1111111111111111 : P == 4 ? 0.0625 : 0.04;
    for (int e = 0; e < E; ++e) {
      const double th = (sigma * e) * inv_r;
      cr[e] = T(std::cos(th));
      ci[e] = T(std::sin(th));
    }
  }

  [[gnu::always_inline]] void operator()(const W* xr, const W* xi, W* yr, W* yi) const {
    const InnerDft<T, P, INV> dft;
    W tr[P * P], ti[P * P];  // t(a0, k0) at a0*P + k0
    for (int a0 = 0; a0 < P; ++a0) {
      W gr[P], gi[P], qr[P], qi[P];
      for (int m = 0; m < P; ++m) {
        // Column a0 takes every P-th input: for P = 3 and a0 = 1 these are inputs 1, 4 and 7.
        gr[m] = xr[a0 + P * m];
        gi[m] = xi[a0 + P * m];
      }
      dft(gr, gi, qr, qi);
      for (int k0 = 0; k0 < P; ++k0) {
        // With a0 or k0 zero the twiddle is 1, so the multiply is skipped: P = 5 needs 16 of them
        // for 25 values.
        if (a0 > 0 && k0 > 0)
          tile::cmul(qr[k0], qi[k0], W::bcast(cr[a0 * k0]), W::bcast(ci[a0 * k0]));
        tr[a0 * P + k0] = qr[k0];
        ti[a0 * P + k0] = qi[k0];
      }
    }
    // Needs all columns finished, since the row for k0 reads one value from each of them.
    for (int k0 = 0; k0 < P; ++k0) {
      W ur[P], ui[P], vr[P], vi[P];
      for (int a0 = 0; a0 < P; ++a0) {
        ur[a0] = tr[a0 * P + k0];
        ui[a0] = ti[a0 * P + k0];
      }
      dft(ur, ui, vr, vi);
      for (int k1 = 0; k1 < P; ++k1) {
        // Stores in natural order, so no reordering follows: for P = 3 the row k0 = 1 writes
        // outputs 1, 4 and 7.
        yr[k0 + P * k1] = vr[k1];
        yi[k0 + P * k1] = vi[k1];
      }
    }
  }
};

template <class T, int V, int P>
void two_level_pass(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                    const std::complex<double>* twn, int n_tw, bool inverse, TilePrefetch* pf,
                    TileSpan span) {
  // A length below the radix holds no complete butterfly; the call returns with br and bi
  // untouched.
  if (n < P * P) return;
  if (inverse)
    tile::radix_frame<T, V, P * P, true>(ar, ai, br, bi, n, Ls, twn, n_tw,
                                         TwoLevelDft<T, P, true>{}, pf, span);
  else
    tile::radix_frame<T, V, P * P, false>(ar, ai, br, bi, n, Ls, twn, n_tw,
                                          TwoLevelDft<T, P, false>{}, pf, span);
}

// Runs two radix P*P levels in one sweep through fused_frame. Both levels have the same radix and
// direction, so a single kernel object, and with it one inner twiddle table, serves both.
template <class T, int V, int P>
void fused_two_level_pass(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                          const std::complex<double>* twn, int n_tw, bool inverse,
                          TilePrefetch* pf, TileSpan span) {
  if (inverse) {
    const TwoLevelDft<T, P, true> k;
    tile::fused_frame<T, V, P * P, P * P, true>(ar, ai, br, bi, n, Ls, twn, n_tw, k, k, pf,
                                                span);
  } else {
    const TwoLevelDft<T, P, false> k;
    tile::fused_frame<T, V, P * P, P * P, false>(ar, ai, br, bi, n, Ls, twn, n_tw, k, k, pf,
                                                 span);
  }
}

// The pass that reads complex rows through the pointers rp and writes split real and imaginary
// parts. It takes neither Ls nor a twiddle table; the only twiddles supplied here are the kernel's
// inner ones.
template <class T, int V, int P>
void two_level_rows(const std::complex<T>* const* rp, T* br, T* bi, int n, bool inverse,
                    TilePrefetch* pf, TileSpan span) {
  if (inverse)
    tile::radix_rows_frame<T, V, P * P>(rp, br, bi, n, TwoLevelDft<T, P, true>{}, pf, span);
  else
    tile::radix_rows_frame<T, V, P * P>(rp, br, bi, n, TwoLevelDft<T, P, false>{}, pf, span);
}

}  // namespace

// Maps r to its square root P. Requires r to be 9, 16 or 25, as tpass_rows ensures before calling;
// the last branch does not check for 25.
template <class T, int V>
void tpass_rows_two_level(const std::complex<T>* const* rp, T* br, T* bi, int n, int r,
                          bool inverse, TilePrefetch* pf, TileSpan span) {
  if (r == 9)
    two_level_rows<T, V, 3>(rp, br, bi, n, inverse, pf, span);
  else if (r == 16)
    two_level_rows<T, V, 4>(rp, br, bi, n, inverse, pf, span);
  else
    two_level_rows<T, V, 5>(rp, br, bi, n, inverse, pf, span);
}

// tpass_rows calls this template from another source file, so its instantiations have to be
// emitted here for the link to succeed.
#define ORVANE_ROWS_TWO_LEVEL(unused, T, V)                                                  \
  template void tpass_rows_two_level<T, V>(const std::complex<T>* const*, T*, T*, int, int,  \
                                           bool, TilePrefetch*, TileSpan);
ORVANE_TILE_LANES(ORVANE_ROWS_TWO_LEVEL, _)
#undef ORVANE_ROWS_TWO_LEVEL

template <class T, int V>
void tpass9x9(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
              const std::complex<double>* twn, int n_tw, bool inverse, TilePrefetch* pf,
              TileSpan span) {
  // P = 3 makes each of the two fused levels a 9-point butterfly.
  fused_two_level_pass<T, V, 3>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse, pf, span);
}

ORVANE_TILE_LANES(ORVANE_TILE_PASS_AT, 9x9)

#define ORVANE_TWO_LEVEL_PASS(R, P)                                                        \
  template <class T, int V>                                                               \
  void tpass##R(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,                    \
                const std::complex<double>* twn, int n_tw, bool inverse,                  \
                TilePrefetch* pf, TileSpan span) {                                        \
    two_level_pass<T, V, P>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse, pf, span);         \
  }                                                                                       \
  ORVANE_TILE_LANES(ORVANE_TILE_PASS_AT, R)

ORVANE_TWO_LEVEL_PASS(9, 3)
ORVANE_TWO_LEVEL_PASS(16, 4)
ORVANE_TWO_LEVEL_PASS(25, 5)
#undef ORVANE_TWO_LEVEL_PASS

}  // namespace orvane::cpu_engine
