// Whole-row kernels of the short complex lengths against a direct DFT in
// long double: every length they take, both directions, both precisions,
// batches that do and do not fill the last group, in place and not.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "cpu/fft/short_rows.h"
#include "tile_reference.h"

using namespace orvane::cpu_engine;
using tile_ref::cld;

namespace {

template <class T>
void check(int n, int64_t rows, bool inverse, bool in_place, double tol) {
  std::mt19937 rng(n * 7 + int(rows));
  std::vector<std::vector<cld>> ref(rows);
  std::vector<std::complex<T>> x(size_t(rows) * n), y(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    ref[r] = tile_ref::random_row(n, rng);
    for (int k = 0; k < n; ++k) {
      x[r * n + k] = std::complex<T>(T(ref[r][k].real()), T(ref[r][k].imag()));
      ref[r][k] = cld(x[r * n + k].real(), x[r * n + k].imag());
    }
  }
  std::complex<T>* out = in_place ? x.data() : y.data();
  short_rows_c2c<T>(x.data(), out, rows, n, inverse);
  for (int64_t r = 0; r < rows; ++r) {
    auto want = tile_ref::dft(ref[r], inverse);
    if (inverse)
      for (auto& v : want) v /= (long double)n;
    std::vector<cld> got(n);
    for (int k = 0; k < n; ++k) got[k] = cld(out[r * n + k].real(), out[r * n + k].imag());
    ASSERT_LT(tile_ref::rel_err(got, want), tol * std::log2(2.0 * n))
        << "n=" << n << " row=" << r << " inverse=" << inverse;
  }
}

}  // namespace

TEST(ShortRows, TakesTheShortSmoothLengths) {
  for (int n : {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 27,
                30, 34, 36, 45, 48, 50, 54, 60, 63, 64})
    EXPECT_TRUE(short_rows_ok(n)) << n;
  for (int n : {0, 1, 19, 23, 38, 46, 51, 57, 62, 65, 66, 100, 128})
    EXPECT_FALSE(short_rows_ok(n)) << n;
}

TEST(ShortRows, DirectDft) {
  for (int n = 2; n <= 64; ++n) {
    if (!short_rows_ok(n)) continue;
    for (bool inv : {false, true}) {
      check<double>(n, 7, inv, false, 4e-16);
      check<double>(n, 4, inv, true, 4e-16);
      check<float>(n, 9, inv, false, 2.5e-7);
      check<float>(n, 3, inv, true, 2.5e-7);
    }
  }
}

// Enough rows for several jobs and blocks; the last block is partial.
TEST(ShortRows, LongBatch) {
  check<double>(12, 3001, false, false, 4e-16);
  check<float>(15, 2999, true, false, 2.5e-7);
}

namespace {

// Real rows against the direct DFT: bins 0 .. n/2 of the forward transform,
// and the inverse of a Hermitian spectrum back to its real row.
template <class T>
void check_real(int n, int64_t rows, double tol) {
  std::mt19937 rng(n * 11 + int(rows));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const int nb = n / 2 + 1;
  std::vector<T> x(size_t(rows) * n), back(x.size());
  for (auto& v : x) v = T(u(rng));
  std::vector<std::complex<T>> X(size_t(rows) * nb);
  short_rows_rfft<T>(x.data(), X.data(), rows, n);
  std::vector<std::complex<T>> Xin(X.size());
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<cld> row(n);
    for (int k = 0; k < n; ++k) row[k] = cld(x[r * n + k], 0);
    const auto want = tile_ref::dft(row, false);
    std::vector<cld> got(nb), ref(nb);
    for (int k = 0; k < nb; ++k) {
      got[k] = cld(X[r * nb + k].real(), X[r * nb + k].imag());
      ref[k] = want[k];
    }
    ASSERT_LT(tile_ref::rel_err(got, ref), tol * std::log2(2.0 * n)) << "rfft n=" << n;
    // A fresh spectrum with junk in the imaginary parts the inverse ignores.
    for (int k = 0; k < nb; ++k)
      Xin[r * nb + k] = std::complex<T>(T(u(rng)), T(u(rng)));
  }
  short_rows_irfft<T>(Xin.data(), back.data(), rows, n);
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<cld> full(n);
    for (int k = 0; k < n; ++k) {
      const bool mirror = k >= nb;
      const auto v = Xin[r * nb + (mirror ? n - k : k)];
      cld c(v.real(), mirror ? -v.imag() : v.imag());
      if (k == 0 || 2 * k == n) c = cld(v.real(), 0);
      full[k] = c;
    }
    auto want = tile_ref::dft(full, true);
    std::vector<cld> got(n);
    for (int k = 0; k < n; ++k) {
      want[k] /= (long double)n;
      got[k] = cld(back[r * n + k], 0);
    }
    ASSERT_LT(tile_ref::rel_err(got, want), tol * std::log2(2.0 * n)) << "irfft n=" << n;
  }
}

}  // namespace

TEST(ShortRows, RealLengths) {
  for (int n : {3, 5, 7, 9, 11, 15, 21, 25, 27, 35, 45, 49, 63, 4, 6, 12, 20, 22, 24, 26, 30,
                36, 48, 56, 60, 100, 120, 128})
    EXPECT_TRUE(short_real_ok(n)) << n;
  for (int n : {1, 2, 19, 23, 38, 46, 51, 65, 130, 256})
    EXPECT_FALSE(short_real_ok(n)) << n;
}

TEST(ShortRows, RealDirectDft) {
  for (int n = 3; n <= 128; ++n) {
    if (!short_real_ok(n)) continue;
    check_real<double>(n, 5, 4e-16);
    check_real<float>(n, 7, 2.5e-7);
  }
  check_real<double>(12, 1001, 4e-16);
  check_real<float>(15, 999, 2.5e-7);
}
