// The blocked, phase-split half-band step and its transpose give exactly the
// values of the plain per-sample loops (same fused multiply-adds in the same
// order), for every row length around the block and edge boundaries, at any
// thread budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/threadpool.h"
#include "cpu/ops/cqt.h"

using orvane::cpu::hb_decimate;
using orvane::cpu::hb_decimate_adj;

namespace {

// Runs hb_decimate and hb_decimate_adj on random rows and demands exact equality with reference
// loops written one sample at a time. check_lengths draws taps and inputs from one seeded
// generator and hands the same data to both sides. The other tests check which taps may influence
// the result, and rows of one or two samples or none at all.
template <typename T>
std::vector<T> random_vec(size_t n, std::mt19937& g) {
  std::normal_distribution<double> d;
  std::vector<T> v(n);
  for (auto& x : v) x = T(d(g));
  return v;
}

// Samples outside the row are skipped, which amounts to zero padding. The centre tap comes first,
// then offsets -31 to 31 in rising order; another order could round differently and break the
// exact comparison.
template <typename T>
std::vector<T> plain_decimate(const std::vector<T>& x, int64_t rows, int64_t n,
                              const std::vector<T>& taps) {
  const int64_t on = (n + 1) / 2;
  std::vector<T> out(size_t(rows * on));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t i = 0; i < on; ++i) {
      const T* xr = x.data() + r * n;
      T y = taps[32] * xr[2 * i];
      for (int d = -31; d <= 31; d += 2)
        if (2 * i + d >= 0 && 2 * i + d < n) y = std::fma(taps[32 + d], xr[2 * i + d], y);
      out[r * on + i] = y;
    }
  return out;
}

template <typename T>
std::vector<T> plain_adjoint(const std::vector<T>& g, int64_t rows, int64_t n,
                             const std::vector<T>& taps) {
  const int64_t on = (n + 1) / 2;
  std::vector<T> gin(size_t(rows * n));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < n; ++j) {
      const T* gr = g.data() + r * on;
      T a = j % 2 == 0 ? taps[32] * gr[j / 2] : T(0);
      for (int k = 1; k <= 63; k += 2) {
        // Solves j = 2i + k - 32 for p = 2i, the centre of the output that read sample j through
        // tap k. For j = 1, k = 31 gives p = 2 (output 1) and k = 33 gives p = 0 (output 0). An
        // even j makes p odd, so it keeps only the centre tap.
        const int64_t p = j + 32 - k;
        if (p >= 0 && p % 2 == 0 && p / 2 < on) a = std::fma(gr[p / 2], taps[k], a);
      }
      gin[r * n + j] = a;
    }
  return gin;
}

template <typename T>
void check_lengths() {
  std::mt19937 gen(5);
  const auto taps = random_vec<T>(65, gen);
  for (int64_t n : {1, 2, 3, 31, 32, 33, 34, 63, 64, 65, 66, 2047, 2048, 2049, 2080, 4099, 40001}) {
    const int64_t rows = 3, on = (n + 1) / 2;
    const auto x = random_vec<T>(size_t(rows * n), gen);
    const auto g = random_vec<T>(size_t(rows * on), gen);
    // The -7 fill exposes cells the kernels fail to write.
    std::vector<T> out(size_t(rows * on), T(-7)), gin(size_t(rows * n), T(-7));
    hb_decimate(x.data(), rows, n, taps, out.data());
    hb_decimate_adj(g.data(), rows, n, taps, gin.data());
    EXPECT_EQ(out, plain_decimate(x, rows, n, taps)) << "n = " << n;
    EXPECT_EQ(gin, plain_adjoint(g, rows, n, taps)) << "n = " << n;
  }
}

}  // namespace

TEST(HalfBand, MatchesThePlainLoopsExactly) {
  check_lengths<double>();
  check_lengths<float>();
  // Saved so that later tests in this process get their thread budget back.
  const int old = orvane::get_num_threads();
  orvane::set_num_threads(1);
  check_lengths<float>();
  orvane::set_num_threads(old);
}

TEST(HalfBand, EvenOffsetsAreNeverRead) {
  std::mt19937 gen(9);
  auto taps = random_vec<double>(65, gen);
  auto spoiled = taps;
  // A NaN tap used in a product would reach the output, and EXPECT_EQ then fails because NaN
  // equals nothing.
  for (int k = 0; k < 65; k += 2)
    if (k != 32) spoiled[k] = NAN;
  const int64_t n = 301, on = 151;
  const auto x = random_vec<double>(n, gen);
  const auto g = random_vec<double>(on, gen);
  std::vector<double> a(on), b(on), ga(n), gb(n);
  hb_decimate(x.data(), 1, n, taps, a.data());
  hb_decimate(x.data(), 1, n, spoiled, b.data());
  hb_decimate_adj(g.data(), 1, n, taps, ga.data());
  hb_decimate_adj(g.data(), 1, n, spoiled, gb.data());
  EXPECT_EQ(a, b);
  EXPECT_EQ(ga, gb);
}

TEST(HalfBand, ShortRowsAndNoRows) {
  const std::vector<double> taps(65, 0.5);
  const std::vector<double> x{3.0, 5.0};
  double out = 0;
  hb_decimate(x.data(), 1, 1, taps, &out);
  EXPECT_EQ(out, 1.5);
  // The sample at offset 1 is now inside the row: 0.5 * 3 + 0.5 * 5 = 4.
  hb_decimate(x.data(), 1, 2, taps, &out);
  EXPECT_EQ(out, 4.0);
  hb_decimate<double>(nullptr, 0, 10, taps, nullptr);
  hb_decimate_adj<double>(nullptr, 0, 10, taps, nullptr);
}
