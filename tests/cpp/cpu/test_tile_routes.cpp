// The tile routes of fft_c2c, rfft and irfft: which lengths take them, the
// Bluestein multiplier, partial tile groups, and no write past the output.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cpu/fft/fft.h"
#include "tile_reference.h"

using namespace orvane::cpu_engine;
using tile_ref::cld;

namespace {

// Sets ORVANE_BLUE_MULT for one scope (nullptr: unset), restoring it after.
struct BlueMult {
  // Meaningful when had is true; had keeps a variable that was set to an empty string apart from
  // one that was not set at all.
  std::string old;
  bool had;
  // Copies the old value into a std::string before changing anything, because a later setenv or
  // unsetenv may invalidate the pointer that getenv returned.
  explicit BlueMult(const char* v) {
    const char* o = std::getenv("ORVANE_BLUE_MULT");
    had = o != nullptr;
    if (had) old = o;
    if (v)
      setenv("ORVANE_BLUE_MULT", v, 1);
    else
      unsetenv("ORVANE_BLUE_MULT");
  }
  // Unsets the variable when there was none before, so it does not come back as an empty string.
  ~BlueMult() {
    if (had)
      setenv("ORVANE_BLUE_MULT", old.c_str(), 1);
    else
      unsetenv("ORVANE_BLUE_MULT");
  }
};

}  // namespace

TEST(TileRoutes, RoutingTable) {
  BlueMult unset(nullptr);
  // Prime factors alone do not decide the route: 82 = 2*41 and 141 = 3*47 are tiles, while 41, 47
  // and 94 = 2*47 go to Bluestein below.
  for (int n : {1, 2, 8, 12, 15, 18, 22, 26, 34, 37, 44, 82, 141, 289, 15015})
    EXPECT_EQ(c2c_route(n), C2CRoute::Tile) << n;
  for (int n : {16, 360, 1000}) EXPECT_EQ(c2c_route(n), C2CRoute::Row) << n;
  for (int n : {41, 43, 47, 94, 1009}) EXPECT_EQ(c2c_route(n), C2CRoute::Bluestein) << n;
  for (int n : {1, 3, 31, 37, 15015}) EXPECT_EQ(real_route(n), RealRoute::TileFull) << n;
  // Even lengths follow their half: 16 is a Row length as a complex transform, but as a real one
  // it runs on 8 points, which is a Tile length.
  for (int n : {2, 4, 16, 30, 36, 44, 88, 12, 20, 24, 60, 100})
    EXPECT_EQ(real_route(n), RealRoute::TileHalf) << n;
  for (int n : {32, 40, 48, 96, 1000}) EXPECT_EQ(real_route(n), RealRoute::Row) << n;
  for (int n : {41, 1009}) EXPECT_EQ(real_route(n), RealRoute::BluesteinFull) << n;
  // The halves are 47 and 1009, both Bluestein lengths in the complex table above.
  for (int n : {94, 2018}) EXPECT_EQ(real_route(n), RealRoute::BluesteinHalf) << n;
}

// Each case sets the variable and asks again within one process, so needs_bluestein has to read it
// afresh on each call. With 41, "6" gives true and "8" gives false.
TEST(TileRoutes, BluesteinMultiplier) {
  struct Case {
    const char* value;
    int n;
    bool blue;
  };
  const Case cases[] = {
      {nullptr, 37, false}, {nullptr, 41, true},  {"6", 41, true},     {"8", 41, false},
      {"0", 1, true},       {"0", 16, true},      {"-1", 12, true},    {"2.5", 12, false},
      // A value that is not a usable number means the default, 6: never a
      // huge prime into the O(p^2) pass.
      {"nan", 100003, true}, {"inf", 100003, true}, {"-inf", 37, false}, {"junk", 41, true},
      {"", 41, true},        {"", 37, false},       {"7x", 41, true},    {" 8 ", 41, false},
  };
  for (const auto& c : cases) {
    BlueMult env(c.value);
    // The value is null in the first two cases, so the message substitutes text instead of
    // streaming a null pointer.
    EXPECT_EQ(needs_bluestein(c.n), c.blue) << (c.value ? c.value : "(unset)") << " n=" << c.n;
  }
}

namespace {

// Transforms a contiguous batch of random rows, then compares the first, middle and last row with
// the direct DFT. The last row falls in the partial group when rows is not a multiple of the group
// size.
template <class T>
void check_c2c(int n, int64_t rows, bool inverse) {
  using C = std::complex<T>;
  // The seed depends on n and rows alone, so a failing case repeats with the same data.
  std::mt19937 rng(n * 31 + int(rows));
  std::vector<std::vector<cld>> in(rows);
  std::vector<C> x(size_t(rows) * n);
  for (int64_t r = 0; r < rows; ++r) {
    in[r] = tile_ref::random_row(n, rng);
    for (int k = 0; k < n; ++k) x[r * n + k] = C(T(in[r][k].real()), T(in[r][k].imag()));
  }
  const C canary(T(1234.5), T(-99));
  // The 17 extra elements hold the canary; a store beyond rows * n changes one of them.
  std::vector<C> y(x.size() + 17, canary);
  fft_c2c<T>(x.data(), y.data(), rows, n, inverse);
  for (size_t i = x.size(); i < y.size(); ++i) ASSERT_EQ(y[i], canary) << "wrote past the end";
  // Grows with log2(2n) rather than log2(n), so n = 1 still gets a non-zero bound: 4e-15 for
  // double.
  const double tol = (sizeof(T) == 8 ? 1e-15 : 6e-8) * 4 * std::log2(2.0 * n);
  for (int64_t r : {int64_t(0), rows / 2, rows - 1}) {
    // The reference starts from x, not from in, so rounding the inputs to T is not counted as
    // transform error.
    std::vector<cld> want = tile_ref::dft(std::vector<cld>(x.begin() + r * n, x.begin() + (r + 1) * n), inverse);
    // The reference is unscaled, while the inverse of fft_c2c carries the factor 1/n.
    if (inverse)
      for (auto& v : want) v /= (long double)n;
    std::vector<cld> got(y.begin() + r * n, y.begin() + (r + 1) * n);
    EXPECT_LT(tile_ref::rel_err(got, want), tol) << "n=" << n << " rows=" << rows << " r=" << r;
  }
  // In place gives the same values.
  std::vector<C> z = x;
  fft_c2c<T>(z.data(), z.data(), rows, n, inverse);
  // Exact equality, not a tolerance. The range ends at z.end(), so the canary tail of y is left
  // out.
  EXPECT_TRUE(std::equal(z.begin(), z.end(), y.begin())) << "in place, n=" << n;
}

// Checks rfft against the direct DFT, then feeds its spectrum to irfft and expects the input back,
// which also fixes the 1/n scaling of the inverse.
template <class T>
void check_real(int n, int64_t rows) {
  using C = std::complex<T>;
  // A real row has n/2 + 1 independent bins: 7 for n = 12 and 8 for n = 15.
  const int nb = n / 2 + 1;
  std::mt19937 rng(n * 7 + int(rows));
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<T> x(size_t(rows) * n);
  for (auto& v : x) v = T(u(rng));
  const C ccan(T(77), T(-77));
  std::vector<C> X(size_t(rows) * nb + 9, ccan);
  rfft<T>(x.data(), X.data(), rows, n);
  for (size_t i = size_t(rows) * nb; i < X.size(); ++i) ASSERT_EQ(X[i], ccan) << "rfft past end";
  const double tol = (sizeof(T) == 8 ? 1e-15 : 6e-8) * 4 * std::log2(2.0 * n);
  for (int64_t r : {int64_t(0), rows - 1}) {
    std::vector<cld> row(n);
    for (int k = 0; k < n; ++k) row[k] = x[r * n + k];
    auto want = tile_ref::dft(row, false);
    want.resize(nb);
    std::vector<cld> got(X.begin() + r * nb, X.begin() + (r + 1) * nb);
    EXPECT_LT(tile_ref::rel_err(got, want), tol) << "rfft n=" << n << " rows=" << rows;
    // Bin 0 is a plain sum of real values, so its imaginary part must be exactly zero, not merely
    // small.
    EXPECT_EQ(got[0].imag(), 0.0L);
    // Bin n/2 exists for even n alone; it is a sum with alternating signs and therefore real too.
    // For odd n the last bin is an ordinary complex one.
    if (n % 2 == 0) {
      EXPECT_EQ(got[nb - 1].imag(), 0.0L);
    }
  }
  // Imaginary parts of the edge bins have no effect on irfft.
  for (int64_t r = 0; r < rows; ++r) {
    X[r * nb] += C(0, T(5));
    if (n % 2 == 0) X[r * nb + nb - 1] += C(0, T(-3));
  }
  const T rcan = T(-4242);
  std::vector<T> back(x.size() + 13, rcan);
  irfft<T>(X.data(), back.data(), rows, n);
  for (size_t i = x.size(); i < back.size(); ++i) ASSERT_EQ(back[i], rcan) << "irfft past end";
  double err = 0;
  for (size_t i = 0; i < x.size(); ++i) err = std::max(err, double(std::abs(back[i] - x[i])));
  // The error is absolute, which suits inputs within [-1, 1], and the bound is wider because two
  // transforms add up.
  EXPECT_LT(err, tol * 4) << "irfft n=" << n << " rows=" << rows;
}

}  // namespace

TEST(TileRoutes, ComplexBatchesAgainstDirectDft) {
  BlueMult unset(nullptr);
  for (int n : {1, 2, 12, 15, 18, 22, 26, 34, 44, 82, 141, 289}) {
    // The counts sit on and around multiples of 8, with 13 and 21 each leaving 5 rows over; the
    // float list does the same around 16.
    for (int64_t rows : {1, 7, 8, 9, 13, 21}) {
      // Together the two calls cover both directions for each row count; the parity of rows
      // changes just their order.
      check_c2c<double>(n, rows, rows % 2 == 0);
      check_c2c<double>(n, rows, rows % 2 == 1);
    }
    for (int64_t rows : {1, 15, 16, 17, 37}) {
      check_c2c<float>(n, rows, false);
      check_c2c<float>(n, rows, true);
    }
  }
}

TEST(TileRoutes, RealBatchesAndCanaries) {
  BlueMult unset(nullptr);
  for (int n : {1, 2, 3, 4, 12, 15, 20, 22, 26, 30, 31, 37, 44, 88, 141, 289}) {
    for (int64_t rows : {1, 2, 3, 7, 8, 9, 15, 16, 17, 33}) {
      check_real<double>(n, rows);
      check_real<float>(n, rows);
    }
  }
}

TEST(TileRoutes, ZeroRowsWriteNothing) {
  std::vector<std::complex<double>> x(12, 1.0), y(12, std::complex<double>(9, 9));
  fft_c2c<double>(x.data(), y.data(), 0, 12, false);
  std::vector<double> r(30, 1.0);
  // The buffers could hold a full row (15 reals, 8 bins), so a routine that ignored the zero count
  // would overwrite visible values. r is the input here and the output of irfft next.
  rfft<double>(r.data(), y.data(), 0, 15);
  irfft<double>(x.data(), r.data(), 0, 15);
  for (auto v : y) EXPECT_EQ(v, std::complex<double>(9, 9));
  for (auto v : r) EXPECT_EQ(v, 1.0);
}

TEST(TileRoutes, NonTemporalStoresGiveTheSameValues) {
  // Unset ORVANE_NT follows the hint; tile_out with the hint on and off.
  if (std::getenv("ORVANE_NT")) GTEST_SKIP() << "ORVANE_NT fixes the store kind";
  for (int n : {1, 2, 3, 5, 12, 15}) {
    // Five of the eight lanes are in use, so the tile is a partial group.
    constexpr int V = 8, nv = 5;
    std::vector<double> rr(size_t(n) * V), ri(size_t(n) * V);
    for (size_t i = 0; i < rr.size(); ++i) {
      rr[i] = double(i) * 0.25;
      ri[i] = -double(i);
    }
    // Room for seven rows: the group fills rows 1 to 5, leaving rows 0 and 6 as untouched borders
    // that the comparison of a and b includes.
    std::vector<std::complex<double>> a(size_t(n) * (nv + 2), -1.0), b = a;
    nt_hint().store(false);
    tile_out<V>(rr.data(), ri.data(), a.data(), 1, nv, n, 0.5);
    nt_hint().store(true);
    tile_out<V>(rr.data(), ri.data(), b.data(), 1, nv, n, 0.5);
    // Puts the shared hint back to off, so later tests do not inherit it.
    nt_hint().store(false);
    EXPECT_EQ(a, b) << n;
    EXPECT_EQ(a[0], std::complex<double>(-1.0)) << "row 0 is not in the group";
    EXPECT_EQ(a[size_t(n) * 1 + 0], std::complex<double>(0.0, -0.0));
  }
}

TEST(TileRoutes, BatchesOfManyJobsMatchSingleRows) {
  // Enough rows that the batch spans several engine jobs, the last one
  // partial: every row equals its transform alone.
  BlueMult unset(nullptr);
  for (int n : {12, 15, 22}) {
    // Gives 3336, 2669 and 1821 rows for the three lengths, so row 1000 checked below exists in
    // each batch.
    const int64_t rows = 40000 / n + 3;
    std::mt19937 rng(n);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<std::complex<double>> x(size_t(rows) * n), y(x.size()), one(n);
    for (auto& v : x) v = {u(rng), u(rng)};
    fft_c2c<double>(x.data(), y.data(), rows, n, false);
    std::vector<double> xr(size_t(rows) * n), back(xr.size());
    for (auto& v : xr) v = u(rng);
    const int nb = n / 2 + 1;
    std::vector<std::complex<double>> X(size_t(rows) * nb), X1(nb);
    rfft<double>(xr.data(), X.data(), rows, n);
    irfft<double>(X.data(), back.data(), rows, n);
    for (int64_t r : {int64_t(0), int64_t(1000), rows / 2, rows - 1}) {
      fft_c2c<double>(x.data() + r * n, one.data(), 1, n, false);
      // The complex rows must match exactly, whereas the real spectra and the round trip below are
      // held to small tolerances.
      EXPECT_TRUE(std::equal(one.begin(), one.end(), y.begin() + r * n)) << n << " row " << r;
      rfft<double>(xr.data() + r * n, X1.data(), 1, n);
      for (int k = 0; k < nb; ++k) EXPECT_NEAR(std::abs(X1[k] - X[r * nb + k]), 0.0, 1e-13);
      for (int k = 0; k < n; ++k) EXPECT_NEAR(back[r * n + k], xr[r * n + k], 1e-14);
    }
  }
}
