// Single-level fixed-radix tile passes: 2, 3, 4, 5 and 7.
#include "cpu/fft/tile_kernels.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

// Sign of the exponent in exp(i*sgn*2*pi*j*k/R): +1 for the inverse, -1 for the forward transform.
// Radix 4 takes the direction as a template argument instead, and radix 2 needs none, since its
// only factors are 1 and -1.
template <class T, bool INV>
constexpr T sign_of() { return INV ? T(1) : T(-1); }

// Stateless butterfly handed to the frames as an object. if constexpr keeps just the branch for R,
// so the direction and radix cost no test inside the loops.
template <class T, int R, bool INV>
struct SmallDft {
  using W = simd::half_of<T>;
  [[gnu::always_inline]] void operator()(const W* xr, const W* xi, W* yr, W* yi) const {
    if constexpr (R == 2) {
      yr[0] = xr[0] + xr[1];
      yi[0] = xi[0] + xi[1];
      yr[1] = xr[0] - xr[1];
      yi[1] = xi[0] - xi[1];
    } else if constexpr (R == 3) {
      tile::reg_dft3<T>(xr, xi, yr, yi, sign_of<T, INV>());
    } else if constexpr (R == 4) {
      tile::reg_dft4<INV>(xr, xi, yr, yi);
    } else if constexpr (R == 5) {
      tile::reg_dft5<T>(xr, xi, yr, yi, sign_of<T, INV>());
    } else {
      // The condition depends on R, so it fires only when a radix outside 2, 3, 4, 5 and 7 is
      // instantiated.
      static_assert(R == 7, "radix without a kernel");
      tile::reg_dft7<T>(xr, xi, yr, yi, sign_of<T, INV>());
    }
  }
};

// Turns the run-time direction into a template argument once per pass. The frame's INV and the
// butterfly's INV must agree, which is why both are spelled out in each branch.
template <class T, int V, int R>
void small_pass(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                const std::complex<double>* twn, int n_tw, bool inverse, TilePrefetch* pf,
                TileSpan span) {
  if (inverse)
    tile::radix_frame<T, V, R, true>(ar, ai, br, bi, n, Ls, twn, n_tw, SmallDft<T, R, true>{},
                                     pf, span);
  else
    tile::radix_frame<T, V, R, false>(ar, ai, br, bi, n, Ls, twn, n_tw,
                                      SmallDft<T, R, false>{}, pf, span);
}

}  // namespace

// The radices tpass_rows has a kernel for. Test r here before calling it: the dispatch below does
// not reject other values.
bool rows_pass_ok(int r) {
  return r == 2 || r == 3 || r == 4 || r == 5 || r == 7 || r == 9 || r == 16 || r == 25;
}

namespace {

template <class T, int V, bool INV>
void rows_pass(const std::complex<T>* const* rp, T* br, T* bi, int n, int r, TilePrefetch* pf,
               TileSpan span) {
  switch (r) {
    case 2: tile::radix_rows_frame<T, V, 2>(rp, br, bi, n, SmallDft<T, 2, INV>{}, pf, span); break;
    case 3: tile::radix_rows_frame<T, V, 3>(rp, br, bi, n, SmallDft<T, 3, INV>{}, pf, span); break;
    case 4: tile::radix_rows_frame<T, V, 4>(rp, br, bi, n, SmallDft<T, 4, INV>{}, pf, span); break;
    case 5: tile::radix_rows_frame<T, V, 5>(rp, br, bi, n, SmallDft<T, 5, INV>{}, pf, span); break;
    // Stands for r == 7. An unlisted radix would land here too, so r = 8 would run 7-point
    // butterflies.
    default: tile::radix_rows_frame<T, V, 7>(rp, br, bi, n, SmallDft<T, 7, INV>{}, pf, span);
  }
}

}  // namespace

template <class T, int V>
void tpass_rows(const std::complex<T>* const* rp, T* br, T* bi, int n, int r, bool inverse,
                TilePrefetch* pf, TileSpan span) {
  // The composite radices must be split off first, because rows_pass has no case for them and
  // would take its default.
  if (r == 9 || r == 16 || r == 25)
    tpass_rows_two_level<T, V>(rp, br, bi, n, r, inverse, pf, span);
  else if (inverse)
    rows_pass<T, V, true>(rp, br, bi, n, r, pf, span);
  else
    rows_pass<T, V, false>(rp, br, bi, n, r, pf, span);
}

// The template bodies live in this .cpp, so each element type and lane count used elsewhere has to
// be instantiated here. The first parameter is a placeholder for the radix that the list macro
// forwards to the other passes.
#define ORVANE_ROWS_PASS(unused, T, V)                                                     \
  template void tpass_rows<T, V>(const std::complex<T>* const*, T*, T*, int, int, bool,     \
                                 TilePrefetch*, TileSpan);
ORVANE_TILE_LANES(ORVANE_ROWS_PASS, _)
#undef ORVANE_ROWS_PASS

#define ORVANE_SMALL_PASS(R)                                                                \
  template <class T, int V>                                                               \
  void tpass##R(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,                    \
                const std::complex<double>* twn, int n_tw, bool inverse,                  \
                TilePrefetch* pf, TileSpan span) {                                        \
    small_pass<T, V, R>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse, pf, span);             \
  }                                                                                       \
  ORVANE_TILE_LANES(ORVANE_TILE_PASS_AT, R)

ORVANE_SMALL_PASS(2)
ORVANE_SMALL_PASS(3)
ORVANE_SMALL_PASS(4)
ORVANE_SMALL_PASS(5)
ORVANE_SMALL_PASS(7)
#undef ORVANE_SMALL_PASS

}  // namespace orvane::cpu_engine
