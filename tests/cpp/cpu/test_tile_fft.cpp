// Whole tile transforms: schedules of every kind of pass against a direct DFT,
// the lane gather, lane independence and the round trip.
#include <gtest/gtest.h>

#include "cpu/fft/tile_engine.h"
#include "cpu/fft/twiddle.h"
#include "tile_reference.h"

using namespace orvane::cpu_engine;
using tile_ref::cld;

namespace {

template <class T, int V>
struct TileRun {
  tile_ref::Tile<T> t;
  int cur = 0;
  TileRun(const std::vector<std::vector<cld>>& rows, bool inverse) : t(int(rows[0].size()), V) {
    t.set(rows);
    const int n = t.n;
    cur = tile_fft<T, V>(t.ar.data(), t.ai.data(), t.br.data(), t.bi.data(), n, factorize_cpu(n),
                         twiddle_cache(n).data(), inverse, tile_scratch<T>().prime);
  }
  std::vector<cld> lane(int v) const { return t.lane(v, cur == 1); }
};

// Lengths that exercise every pass: small, 25-smooth, 11/13 tables, Rader with
// 16, (2,11), (4,13) and (4,2,5) inner schedules, the direct pass, two Rader
// passes with twiddles; two radix-9 passes in one sweep, with and without
// twiddles, and followed by a third.
const int kLengths[] = {1,  2,  3,   5,   8,   12,  15,  18,  22,  26,  34,  44,  49,
                        50, 75, 96,  128, 141, 143, 147, 289, 360, 23,  53,  41,  47,
                        1000, 2025, 162, 324, 729};

template <class T, int V>
void check_lengths(double tol_scale) {
  for (int n : kLengths) {
    std::mt19937 rng(n);
    std::vector<std::vector<cld>> rows(V);
    for (auto& r : rows) r = tile_ref::random_row(n, rng);
    for (bool inv : {false, true}) {
      TileRun<T, V> run(rows, inv);
      EXPECT_EQ(run.cur, tile_sweeps(factorize_cpu(n)) % 2) << n;
      for (int v = 0; v < V; v += V > 4 ? 5 : 3) {
        const auto want = tile_ref::dft(run.t.input(rows[v]), inv);
        EXPECT_LT(tile_ref::rel_err(run.lane(v), want), tol_scale * std::log2(2.0 * n))
            << "n=" << n << " inverse=" << inv << " lane=" << v;
      }
    }
  }
}

}  // namespace

TEST(TileFFT, DirectDftDouble) { check_lengths<double, 8>(4e-16); }
TEST(TileFFT, DirectDftFloat) { check_lengths<float, 16>(2.5e-7); }
// Half-width groups (the planes of long rows) run the same passes.
TEST(TileFFT, DirectDftHalfLanes) {
  check_lengths<double, 4>(4e-16);
  check_lengths<float, 8>(2.5e-7);
}

TEST(TileFFT, OneAndTwoPoints) {
  std::vector<std::vector<cld>> rows(8, std::vector<cld>{cld(0.25, -3)});
  TileRun<double, 8> one(rows, false);
  EXPECT_EQ(one.cur, 0);
  EXPECT_EQ(one.lane(4)[0], cld(0.25, -3));  // untouched
  for (auto& r : rows) r = {cld(1, 2), cld(3, -1)};
  TileRun<double, 8> two(rows, false);
  EXPECT_EQ(two.cur, 1);
  EXPECT_EQ(two.lane(0), (std::vector<cld>{cld(4, 1), cld(-2, 3)}));
}

TEST(TileFFT, RoundTripEveryPassKind) {
  for (int n : kLengths) {
    std::mt19937 rng(n + 1);
    std::vector<std::vector<cld>> rows(16);
    for (auto& r : rows) r = tile_ref::random_row(n, rng);
    TileRun<float, 16> fwd(rows, false);
    std::vector<std::vector<cld>> spec(16);
    for (int v = 0; v < 16; ++v) spec[v] = fwd.lane(v);
    TileRun<float, 16> back(spec, true);
    for (int v = 0; v < 16; v += 7) {
      auto y = back.lane(v);
      for (auto& c : y) c /= (long double)n;
      EXPECT_LT(tile_ref::rel_err(y, fwd.t.input(rows[v])), 2e-6 * std::log2(2.0 * n)) << n;
    }
  }
}

TEST(TileFFT, LanesAreIndependent) {
  // Lane v of a tile of different rows equals a tile of copies of row v.
  for (int n : {34, 44, 141, 289}) {
    std::mt19937 rng(n);
    std::vector<std::vector<cld>> rows(8);
    for (auto& r : rows) r = tile_ref::random_row(n, rng);
    TileRun<double, 8> mixed(rows, false);
    TileRun<double, 8> copies(std::vector<std::vector<cld>>(8, rows[5]), false);
    EXPECT_EQ(mixed.lane(5), copies.lane(0)) << n;
  }
}

TEST(TileFFT, ScratchOfTheDirectPass) {
  auto& s = tile_scratch<double>();
  std::vector<std::vector<cld>> rows(8, std::vector<cld>(59, cld(1, 0)));
  TileRun<double, 8> run(rows, false);
  EXPECT_EQ(s.prime.size(), size_t(2 * 59 * 8 + 118));
  auto* p = s.grow(100);
  EXPECT_EQ(s.grow(50), p);  // never shrinks
  EXPECT_GE(s.buf.size(), 100u);
}

template <class C, class T, int V>
void check_gather(int n, int rows_total, int row0, int nv) {
  // Rows are followed by NaN: lanes past nv must repeat the last valid row
  // without reading beyond it.
  std::vector<C> x(size_t(rows_total) * n + 64, C(std::nan(""), std::nan("")));
  for (int r = 0; r < rows_total; ++r)
    for (int k = 0; k < n; ++k) x[size_t(r) * n + k] = C(T(r * 1000 + k), T(-r - k * 0.5));
  std::vector<T> ar(size_t(n) * V, -1), ai(size_t(n) * V, -1);
  tile_in<V>(x.data(), row0, nv, n, ar.data(), ai.data());
  for (int v = 0; v < V; ++v) {
    const int r = row0 + std::min(v, nv - 1);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(ar[size_t(k) * V + v], T(r * 1000 + k)) << n << " " << v << " " << k;
      ASSERT_EQ(ai[size_t(k) * V + v], T(-r - k * 0.5)) << n << " " << v << " " << k;
    }
  }
}

TEST(TileFFT, GatherLayoutAndPartialGroups) {
  for (int n : {1, 2, 3, 4, 5, 7, 8, 13}) {
    check_gather<std::complex<double>, double, 8>(n, 13, 8, 5);
    check_gather<std::complex<double>, double, 8>(n, 8, 0, 8);
    check_gather<std::complex<float>, float, 16>(n, 17, 16, 1);
    check_gather<std::complex<float>, float, 16>(n, 20, 3, 16);
    check_gather<std::complex<float>, float, 16>(n, 11, 0, 11);
    check_gather<std::complex<double>, double, 4>(n, 7, 4, 3);
    check_gather<std::complex<float>, float, 8>(n, 8, 0, 8);
  }
}

namespace {

// tile_fft reading the rows itself against the gather followed by tile_fft
// on the planes: the same values to the bit, whichever pass comes first.
template <class T, int V>
void check_from_rows(int n, int rows_total, int row0, bool inverse, bool pooled) {
  using C = std::complex<T>;
  std::mt19937 rng(n + rows_total);
  std::uniform_real_distribution<T> u(-1, 1);
  std::vector<C> x(size_t(rows_total) * n);
  for (auto& c : x) c = C(u(rng), u(rng));
  const int nv = std::min(V, rows_total - row0);
  const std::vector<int> sched = factorize_cpu(n);
  const auto* twn = twiddle_cache(n).data();
  const size_t P = size_t(n) * V;
  std::vector<T> a(4 * P, T(-7)), b(4 * P, T(-7));
  tile_in<V>(x.data(), row0, nv, n, a.data(), a.data() + P);
  const int ca = tile_fft<T, V>(a.data(), a.data() + P, a.data() + 2 * P, a.data() + 3 * P, n,
                                sched, twn, inverse, tile_scratch<T>().prime, {}, pooled);
  const C* rp[V];
  lane_rows<C, V>(x.data(), row0, nv, n, rp);
  const int cb = tile_fft<T, V>(b.data(), b.data() + P, b.data() + 2 * P, b.data() + 3 * P, n,
                                sched, twn, inverse, tile_scratch<T>().prime, {}, pooled, rp);
  ASSERT_EQ(ca, cb) << n;
  for (size_t i = 0; i < 2 * P; ++i)
    ASSERT_EQ(a[2 * P * ca + i], b[2 * P * cb + i]) << "n=" << n << " at " << i;
}

}  // namespace

TEST(TileFFT, FirstPassFromRows) {
  // First radix 2, 3 (odd butterfly count), 4, 5, 7, 9, 16, 25; one point a
  // butterfly; and first passes that gather (two radix-9 passes in one
  // sweep, a folded prime, Rader).
  for (int n : {14, 15015, 12, 35, 77, 3, 5, 63, 48, 175, 25, 2025, 143, 53}) {
    for (bool inv : {false, true}) {
      check_from_rows<double, 8>(n, 13, 8, inv, false);
      check_from_rows<double, 4>(n, 4, 0, inv, false);
      check_from_rows<float, 16>(n, 16, 0, inv, false);
      check_from_rows<float, 8>(n, 11, 6, inv, false);
    }
  }
  // Passes shared out over the pool run the same butterflies in spans.
  for (int n : {15015, 2025, 35})
    check_from_rows<double, 4>(n, 4, 0, false, true);
}
