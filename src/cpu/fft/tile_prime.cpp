// Prime-radix tile passes without further factoring: the folded butterfly of
// the primes 11 to 47 over cached real coefficients, and the plain O(r^2)
// butterfly for larger primes that Rader's pass cannot take.  (Rader's pass,
// two inner tile transforms of length p - 1 a butterfly, took 2.6 times as
// long as the folded one for 17: double rows of 289 points in the caches,
// 1.91-1.95 against 0.72-0.75 us a row for the passes; 1.1-1.3 times for
// 37 and 41.)
#include <array>
#include <cmath>
#include <memory>

#include "cpu/fft/once_cache.h"
#include "cpu/fft/tile_kernels.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

// The primes of the folded butterfly, each with a kernel unrolled for its
// half length (r - 1) / 2.
#define ORVANE_FOLDED_PRIMES(X) X(11) X(13) X(17) X(19) X(23) X(29) X(31) X(37) X(41) X(43) X(47)
// Past the largest of them.
constexpr int kFoldedEnd = 48;

bool folded_prime(int r) {
  switch (r) {
#define ORVANE_FOLDED_CASE(p) case p:
    ORVANE_FOLDED_PRIMES(ORVANE_FOLDED_CASE)
#undef ORVANE_FOLDED_CASE
      return true;
    default:
      return false;
  }
}

namespace {

template <class T>
std::unique_ptr<PrimeTab<T>> build_prime_tab(int r) {
  auto tab = std::make_unique<PrimeTab<T>>();
  const int half = (r - 1) / 2;
  tab->half = half;
  tab->c.resize(size_t(half) * half);
  tab->s.resize(size_t(half) * half);
  if (r > 2) {
    const double inv = 1.0 / r;
    for (int k = 1; k <= half; ++k) {
      for (int m = 1; m <= half; ++m) {
        const double th = double((int64_t(k) * m) % r) * 6.283185307179586 * inv;
        tab->c[size_t(k - 1) * half + (m - 1)] = T(std::cos(th));
        tab->s[size_t(k - 1) * half + (m - 1)] = T(std::sin(th));
      }
    }
  }
  return tab;
}

}  // namespace

// The tile passes ask for the table of their radix once per group and pass;
// the radices of the folded butterfly sit in a table built once, which a
// lookup reads without hashing (the cache's two lookups took 2 % of a batch
// of double rows of 143 points).
template <class T>
const PrimeTab<T>& prime_tab(int r) {
  static const auto direct = [] {
    std::array<std::unique_ptr<PrimeTab<T>>, kFoldedEnd> a;
    for (int p = 0; p < kFoldedEnd; ++p)
      if (folded_prime(p)) a[p] = build_prime_tab<T>(p);
    return a;
  }();
  if (r >= 0 && r < kFoldedEnd && direct[r]) return *direct[r];
  static OnceCache<int, PrimeTab<T>> cache;
  return cache.get(r, [r] { return build_prime_tab<T>(r); });
}
template const PrimeTab<double>& prime_tab<double>(int);
template const PrimeTab<float>& prime_tab<float>(int);

namespace {

// Loads input a of butterfly tt and applies its twiddle (conjugated when
// inverse). `always` also multiplies by twn[0] = 1, as the direct pass does.
template <class T, class W>
inline void load_twiddled(const T* ar, const T* ai, int64_t e, int64_t tw_index,
                          const std::complex<double>* twn, bool inverse, bool twiddle, W& xr,
                          W& xi) {
  constexpr int V = W::lanes;
  xr = W::load(ar + e * V);
  xi = W::load(ai + e * V);
  if (twiddle) {
    const std::complex<double> w = twn[tw_index];
    tile::cmul(xr, xi, W::bcast(T(w.real())), W::bcast(inverse ? T(-w.imag()) : T(w.imag())));
  }
}

// The butterflies run on each half of the lanes in turn (see radix_frame):
// on whole lane vectors their 2r inputs and sums would not fit the registers.
template <class T, int V, int H>
void prime_real_h(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
                  const std::complex<double>* twn, int n_tw, bool inverse,
                  const PrimeTab<T>& tab, TilePrefetch* pf, TileSpan span) {
  using W = simd::half_of<T>;
  using simd::fma;
  constexpr int HL = W::lanes;
  constexpr int R = 2 * H + 1;
  const int Nt = n / R;
  if (Nt == 0) return;
  const int rLs = R * Ls;
  const int64_t stride = n_tw / rLs;
  const int64_t in_step = int64_t(Nt) * V, out_step = int64_t(Ls) * V;
  const T sg = inverse ? T(-1) : T(1);
  // Sine coefficients with the direction folded in: y(k) = B + i*(-sg)*E.
  T sc[H * H], cc[H * H];
  for (int j = 0; j < H * H; ++j) {
    sc[j] = sg * tab.s[j];
    cc[j] = tab.c[j];
  }
  for (int64_t tt = span.lo, t1 = span.end(Nt); tt < t1; ++tt) {
    const int ii = int(tt % Ls);
    const int64_t jj = tt / Ls;
    if (pf) pf->step();
    T wr[R] = {}, wi[R] = {};
    if (ii > 0) tile::twiddle_row(twn, ii * stride, R, inverse, wr, wi);
    const int64_t o = jj * rLs + ii;
    for (int h = 0; h < V; h += HL) {
      W gr[R], gi[R];
      tile::load_inputs<W, R>(ar + tt * V + h, ai + tt * V + h, in_step, ii == 0, wr, wi, gr, gi);
      T* dr = br + o * V + h;
      T* di = bi + o * V + h;
      tile::odd_butterfly<W, H>(gr, gi, cc, sc, [&](int k, W re, W im) {
        re.store(dr + k * out_step);
        im.store(di + k * out_step);
      });
    }
  }
}

}  // namespace

template <class T, int V>
void tpass_prime_real(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                      const std::complex<double>* twn, int n_tw, bool inverse,
                      const PrimeTab<T>& tab, std::vector<T>& /*scratch: inputs stay in registers*/,
                      TilePrefetch* pf, TileSpan span) {
  switch (r) {
#define ORVANE_FOLDED_PASS(p)                                                                 \
  case p:                                                                                     \
    prime_real_h<T, V, (p - 1) / 2>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse, tab, pf, span); \
    break;
    ORVANE_FOLDED_PRIMES(ORVANE_FOLDED_PASS)
#undef ORVANE_FOLDED_PASS
    default: break;  // folded_prime(r) only
  }
}

template <class T, int V>
void tpass_prime(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                 const std::complex<double>* twn, int n_tw, bool inverse,
                 std::vector<T>& scratch) {
  using W = simd::lanes_of<T, V>;
  using simd::fma;
  using simd::fnma;
  const int Nt = n / r;
  if (Nt == 0) return;
  const int rLs = r * Ls;
  const int64_t stride = n_tw / rLs;
  scratch.resize(2 * size_t(r) * V + 2 * size_t(r));
  T* gr = scratch.data();
  T* gi = gr + size_t(r) * V;
  T* wcr = gi + size_t(r) * V;
  T* wci = wcr + r;
  const double s2pi = inverse ? 6.283185307179586 : -6.283185307179586;
  const double inv_r = 1.0 / r;
  for (int e = 0; e < r; ++e) {
    const double th = (e * s2pi) * inv_r;
    wcr[e] = T(std::cos(th));
    wci[e] = T(std::sin(th));
  }
  for (int64_t tt = 0; tt < Nt; ++tt) {
    const int ii = int(tt % Ls);
    const int64_t jj = tt / Ls;
    for (int a = 0; a < r; ++a) {
      W xr, xi;
      load_twiddled<T>(ar, ai, tt + int64_t(a) * Nt, int64_t(a) * ii * stride % n_tw, twn,
                       inverse, true, xr, xi);
      xr.store(gr + size_t(a) * V);
      xi.store(gi + size_t(a) * V);
    }
    const int64_t o = jj * rLs + ii;
    for (int k = 0; k < r; ++k) {
      W accr = W::zero(), acci = W::zero();
      int q = 0;
      for (int a = 0; a < r; ++a) {
        const W xr = W::load(gr + size_t(a) * V), xi = W::load(gi + size_t(a) * V);
        const W c = W::bcast(wcr[q]), s = W::bcast(wci[q]);
        accr = fnma(xi, s, fma(xr, c, accr));
        acci = fma(xi, c, fma(xr, s, acci));
        q += k;
        if (q >= r) q -= r;
      }
      accr.store(br + (o + int64_t(k) * Ls) * V);
      acci.store(bi + (o + int64_t(k) * Ls) * V);
    }
  }
}

#define ORVANE_PRIME_PASSES(unused, T, V)                                                  \
  template void tpass_prime_real<T, V>(const T*, const T*, T*, T*, int, int, int,          \
                                       const std::complex<double>*, int, bool,             \
                                       const PrimeTab<T>&, std::vector<T>&, TilePrefetch*,  \
                                       TileSpan);                                          \
  template void tpass_prime<T, V>(const T*, const T*, T*, T*, int, int, int,               \
                                  const std::complex<double>*, int, bool, std::vector<T>&);
ORVANE_TILE_LANES(ORVANE_PRIME_PASSES, _)
#undef ORVANE_PRIME_PASSES

}  // namespace orvane::cpu_engine
