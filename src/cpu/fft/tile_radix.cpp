// Single-level fixed-radix tile passes: 2, 3, 4, 5 and 7.
#include "cpu/fft/tile_kernels.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

template <class T, bool INV>
constexpr T sign_of() { return INV ? T(1) : T(-1); }

template <class T, int R, bool INV>
struct SmallDft {
  using W = simd::half_of<T>;
  void operator()(const W* xr, const W* xi, W* yr, W* yi) const {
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
      static_assert(R == 7, "radix without a kernel");
      tile::reg_dft7<T>(xr, xi, yr, yi, sign_of<T, INV>());
    }
  }
};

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
