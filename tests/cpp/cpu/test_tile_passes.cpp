// Each tile pass alone, against the butterfly it must compute, in both
// precisions and directions, with and without twiddles (Ls > 1).
#include <gtest/gtest.h>

#include <vector>

#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_passes.h"
#include "cpu/fft/twiddle.h"
#include "tile_reference.h"

using namespace orvane::cpu_engine;
using tile_ref::cld;

namespace {

// The pass tile_fft would pick for radix r, or Rader's pass for any prime it
// takes (rader).
template <class T, int V>
void run_pass(int r, const T* ar, const T* ai, T* br, T* bi, int n, int Ls,
              const std::complex<double>* twn, int n_tw, bool inverse, std::vector<T>& scratch,
              bool rader = false) {
  if (rader)
    return tpass_rader<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse,
                             rader_plan<T>(r, inverse), scratch);
  switch (r) {
    case 2: return tpass2<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 3: return tpass3<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 4: return tpass4<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 5: return tpass5<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 7: return tpass7<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 9: return tpass9<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 16: return tpass16<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    case 25: return tpass25<T, V>(ar, ai, br, bi, n, Ls, twn, n_tw, inverse);
    default:
      if (folded_prime(r))
        return tpass_prime_real<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse,
                                      prime_tab<T>(r), scratch);
      if (rader_ok(r))
        return tpass_rader<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse,
                                 rader_plan<T>(r, inverse), scratch);
      return tpass_prime<T, V>(ar, ai, br, bi, n, r, Ls, twn, n_tw, inverse, scratch);
  }
}

// The contract of a pass, evaluated directly: butterfly tt takes elements
// tt + a*Nt, twiddles them by w(a*ii*stride) and stores its r-point DFT at
// jj*r*Ls + k*Ls + ii.
std::vector<cld> pass_reference(const std::vector<cld>& x, int r, int Ls, bool inverse) {
  const int n = int(x.size()), Nt = n / r, stride = n / (r * Ls);
  std::vector<cld> y(n);
  for (int tt = 0; tt < Nt; ++tt) {
    const int ii = tt % Ls, jj = tt / Ls;
    std::vector<cld> g(r);
    for (int a = 0; a < r; ++a) g[a] = x[tt + a * Nt] * tile_ref::root(int64_t(a) * ii * stride, n, inverse);
    const auto X = tile_ref::dft(g, inverse);
    for (int k = 0; k < r; ++k) y[jj * r * Ls + k * Ls + ii] = X[k];
  }
  return y;
}

template <class T, int V>
void check_pass(int r, int Ls, int blocks, bool inverse, double tol, bool rader = false) {
  const int n = r * Ls * blocks;
  std::mt19937 rng(r * 1000 + Ls);
  tile_ref::Tile<T> t(n, V);
  std::vector<std::vector<cld>> rows(V);
  for (auto& row : rows) row = tile_ref::random_row(n, rng);
  t.set(rows);
  // Fill the destination with NaN: every element must be written.
  std::fill(t.br.begin(), t.br.end(), std::nan(""));
  std::fill(t.bi.begin(), t.bi.end(), std::nan(""));
  const auto src_r = t.ar;
  std::vector<T> scratch;
  run_pass<T, V>(r, t.ar.data(), t.ai.data(), t.br.data(), t.bi.data(), n, Ls,
                 twiddle_cache(n).data(), n, inverse, scratch, rader);
  EXPECT_EQ(t.ar, src_r) << "a pass must not write its source";
  for (int v = 0; v < V; v += 3) {
    const auto want = pass_reference(t.input(rows[v]), r, Ls, inverse);
    EXPECT_LT(tile_ref::rel_err(t.lane(v, true), want), tol)
        << "r=" << r << " Ls=" << Ls << " blocks=" << blocks << " inv=" << inverse << " lane=" << v;
  }
}

// The fixed radices, then every prime from 11 to 59: each folded prime (its
// own unrolled kernel), Rader's pass (53) and the direct pass (59).
const std::vector<int> kRadices = [] {
  std::vector<int> r{2, 3, 4, 5, 7, 9, 16, 25};
  for (int p = 11; p < 60; ++p)
    if (largest_prime_factor(p) == p) r.push_back(p);
  return r;
}();

}  // namespace

TEST(TilePasses, EveryRadixAloneAndWithTwiddles) {
  for (int r : kRadices) {
    for (bool inv : {false, true}) {
      for (auto [Ls, blocks] : {std::pair{1, 1}, {1, 3}, {3, 2}, {4, 1}}) {
        check_pass<double, 8>(r, Ls, blocks, inv, 2e-14);
        check_pass<float, 16>(r, Ls, blocks, inv, 6e-7 * std::sqrt(double(r)));
      }
    }
  }
}

// The engine takes Rader's pass above 47 only; the smaller primes it takes
// (their inner transforms of 16, 18, 22 = 2 x 11, 28 and 40 points) run it
// here.
TEST(TilePasses, RaderPassOfTheSmallerPrimes) {
  for (int r : {17, 19, 23, 29, 41}) {
    for (bool inv : {false, true}) {
      for (auto [Ls, blocks] : {std::pair{1, 1}, {3, 2}}) {
        check_pass<double, 8>(r, Ls, blocks, inv, 2e-14, true);
        check_pass<float, 16>(r, Ls, blocks, inv, 6e-7 * std::sqrt(double(r)), true);
      }
    }
  }
}

TEST(TilePasses, ImpulsesAndTheRadix7Value) {
  for (int r : kRadices) {
    for (bool inv : {false, true}) {
      tile_ref::Tile<double> t(r, 8);
      t.ar[0 * 8 + 2] = 1.0;  // lane 2: impulse at element 0
      std::vector<double> scratch;
      run_pass<double, 8>(r, t.ar.data(), t.ai.data(), t.br.data(), t.bi.data(), r, 1,
                          twiddle_cache(r).data(), r, inv, scratch);
      for (int k = 0; k < r; ++k) {
        EXPECT_NEAR(t.br[k * 8 + 2], 1.0, 1e-14) << r;
        EXPECT_NEAR(t.bi[k * 8 + 2], 0.0, 1e-14) << r;
        EXPECT_EQ(t.br[k * 8 + 3], 0.0) << "lanes do not mix";
      }
    }
  }
  tile_ref::Tile<double> t(7, 8);
  for (int v = 0; v < 8; ++v) t.ar[1 * 8 + v] = 1.0;
  tpass7<double, 8>(t.ar.data(), t.ai.data(), t.br.data(), t.bi.data(), 7, 1,
                    twiddle_cache(7).data(), 7, false);
  EXPECT_NEAR(t.br[8], 0.6234898018587336, 1e-15);
  EXPECT_NEAR(t.bi[8], -0.7818314824680298, 1e-15);
}

TEST(TilePasses, TooShortWritesNothing) {
  for (int r : {3, 4, 5, 7, 9, 16, 25}) {
    const int n = r - 1;
    tile_ref::Tile<double> t(r, 8);  // room for r points, transform of n < r
    std::fill(t.br.begin(), t.br.end(), 7.0);
    std::vector<double> scratch;
    run_pass<double, 8>(r, t.ar.data(), t.ai.data(), t.br.data(), t.bi.data(), n, 1,
                        twiddle_cache(n).data(), n, false, scratch);
    for (double v : t.br) ASSERT_EQ(v, 7.0) << r;
  }
}

TEST(TilePasses, InverseIsConjugatedForward) {
  // inverse(x) == conj(forward(conj x)) value for value, twiddles included.
  for (int r : kRadices) {
    const int Ls = 2, n = r * Ls * 2;
    std::mt19937 rng(r);
    tile_ref::Tile<double> a(n, 8), b(n, 8);
    std::vector<std::vector<cld>> rows(8);
    for (auto& row : rows) row = tile_ref::random_row(n, rng);
    a.set(rows);
    b.set(rows);
    for (auto& v : b.ai) v = -v;
    std::vector<double> scratch;
    const auto* tw = twiddle_cache(n).data();
    run_pass<double, 8>(r, a.ar.data(), a.ai.data(), a.br.data(), a.bi.data(), n, Ls, tw, n, true, scratch);
    run_pass<double, 8>(r, b.ar.data(), b.ai.data(), b.br.data(), b.bi.data(), n, Ls, tw, n, false, scratch);
    for (size_t i = 0; i < a.br.size(); ++i) {
      ASSERT_NEAR(a.br[i], b.br[i], 1e-14) << r;
      ASSERT_NEAR(a.bi[i], -b.bi[i], 1e-14) << r;
    }
  }
}

TEST(TilePasses, FloatFollowsDouble) {
  // The float passes round the double constants and twiddles; on data exactly
  // representable in float they stay within float rounding of the double pass.
  for (int r : kRadices) {
    const int Ls = 3, n = r * Ls;
    std::mt19937 rng(7 * r);
    tile_ref::Tile<float> f(n, 16);
    tile_ref::Tile<double> d(n, 8);
    std::vector<std::vector<cld>> rows(16);
    for (auto& row : rows) row = f.input(tile_ref::random_row(n, rng));
    f.set(rows);
    d.set(rows);
    std::vector<float> sf;
    std::vector<double> sd;
    const auto* tw = twiddle_cache(n).data();
    run_pass<float, 16>(r, f.ar.data(), f.ai.data(), f.br.data(), f.bi.data(), n, Ls, tw, n, false, sf);
    run_pass<double, 8>(r, d.ar.data(), d.ai.data(), d.br.data(), d.bi.data(), n, Ls, tw, n, false, sd);
    for (int v = 0; v < 8; ++v)
      EXPECT_LT(tile_ref::rel_err(f.lane(v, true), d.lane(v, true)), 6e-7 * std::sqrt(double(r))) << r;
  }
}

// The fused sweep of two radix-9 passes must give exactly what the two passes
// give one after the other: the same arithmetic, only without the round trip
// through the other plane pair.
template <class T, int V>
void check_nine_by_nine(int Ls, int blocks, bool inverse) {
  const int n = 81 * Ls * blocks;
  std::mt19937 rng(n + Ls);
  tile_ref::Tile<T> two(n, V), one(n, V);
  std::vector<std::vector<cld>> rows(V);
  for (auto& row : rows) row = tile_ref::random_row(n, rng);
  two.set(rows);
  one.set(rows);
  const auto* tw = twiddle_cache(n).data();
  tpass9<T, V>(two.ar.data(), two.ai.data(), two.br.data(), two.bi.data(), n, Ls, tw, n, inverse);
  tpass9<T, V>(two.br.data(), two.bi.data(), two.ar.data(), two.ai.data(), n, 9 * Ls, tw, n,
               inverse);
  std::fill(one.br.begin(), one.br.end(), T(std::nan("")));
  std::fill(one.bi.begin(), one.bi.end(), T(std::nan("")));
  tpass9x9<T, V>(one.ar.data(), one.ai.data(), one.br.data(), one.bi.data(), n, Ls, tw, n,
                 inverse);
  EXPECT_EQ(one.br, two.ar) << "Ls=" << Ls << " blocks=" << blocks << " inv=" << inverse;
  EXPECT_EQ(one.bi, two.ai) << "Ls=" << Ls << " blocks=" << blocks << " inv=" << inverse;
}

TEST(TilePasses, NineByNineIsTwoNinePasses) {
  for (bool inv : {false, true}) {
    for (auto [Ls, blocks] : {std::pair{1, 1}, {1, 3}, {2, 1}, {4, 2}, {3, 5}}) {
      check_nine_by_nine<double, 8>(Ls, blocks, inv);
      check_nine_by_nine<float, 16>(Ls, blocks, inv);
    }
  }
}
