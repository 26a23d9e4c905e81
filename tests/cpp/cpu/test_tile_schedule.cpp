// Radix schedules, prime helpers and the cached tables of the prime passes.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <thread>

#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_passes.h"

using namespace orvane::cpu_engine;

// Compares order as well as content. The order is not simply ascending: 75 gives 25 before 3,
// while 45 gives 9 before 5. A large prime such as 1000003 stays as one radix.
TEST(TileSchedule, FactorizeTable) {
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {1, {}},          {2, {2}},          {8, {4, 2}},           {12, {4, 3}},
      {18, {2, 9}},     {27, {9, 3}},      {32, {16, 2}},         {50, {2, 25}},
      {64, {16, 4}},    {75, {25, 3}},     {96, {16, 2, 3}},      {128, {16, 4, 2}},
      {143, {11, 13}},  {147, {3, 7, 7}},  {289, {17, 17}},       {360, {4, 2, 9, 5}},
      {1000, {4, 2, 25, 5}}, {15015, {3, 5, 7, 11, 13}},          {37, {37}},
      {141, {3, 47}},   {22, {2, 11}},     {6, {2, 3}},           {45, {9, 5}},
      {7, {7}},         {49, {7, 7}},      {2 * 1000003, {2, 1000003}},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(factorize_cpu(n), want) << "n=" << n;
}

TEST(TileSchedule, ProductAndOrderForManyLengths) {
  // Every schedule multiplies back to n and its radices are ones a pass exists for.
  for (int n = 1; n <= 5000; ++n) {
    const auto s = factorize_cpu(n);
    // Starts at 1, so the empty schedule of n = 1 passes as the empty product.
    int64_t p = 1;
    for (int r : s) {
      p *= r;
      const bool fixed = r == 2 || r == 3 || r == 4 || r == 5 || r == 7 || r == 9 || r == 16 ||
                         r == 25 || r == 11 || r == 13;
      // Outside the fixed set a radix must be a prime of at least 17; a composite such as 15 or
      // 289 left unsplit would fail here.
      EXPECT_TRUE(fixed || (r >= 17 && largest_prime_factor(r) == r)) << n << " radix " << r;
    }
    ASSERT_EQ(p, n) << "n=" << n;
  }
  EXPECT_TRUE(factorize_cpu(0).empty());  // outside the domain, but terminates
}

TEST(TileSchedule, LargestPrimeFactor) {
  // The last two values lie at the top of the int range. 46340 squared still fits an int but 46341
  // squared does not, so trial division up to the root must not square in int.
  const std::vector<std::pair<int, int>> cases = {
      {1, 1}, {2, 2}, {4, 2}, {12, 3}, {37, 37}, {82, 41}, {1000, 5}, {15015, 13},
      {289, 17}, {2147483647, 2147483647}, {2 * 1073741789, 1073741789}};
  for (const auto& [n, p] : cases) EXPECT_EQ(largest_prime_factor(n), p) << "n=" << n;
}

TEST(TileSchedule, RaderChoiceBelow200) {
  // For each of these primes p - 1 has no prime factor above 13, for example 53 - 1 = 4*13 and 199
  // - 1 = 2*9*11.
  const std::vector<int> rader = {17, 19, 23, 29, 31, 37, 41, 43, 53, 61, 67, 71, 73, 79,
                                  89, 97, 101, 109, 113, 127, 131, 151, 157, 163, 181, 193,
                                  197, 199};
  // For these p - 1 contains a prime of 17 or more, for example 47 - 1 = 2*23 and 137 - 1 = 8*17.
  const std::vector<int> direct = {47, 59, 83, 103, 107, 137, 139, 149, 167, 173, 179, 191};
  for (int p = 17; p < 200; ++p) {
    if (largest_prime_factor(p) != p) {
      EXPECT_FALSE(rader_ok(p)) << p;
      continue;
    }
    const bool want_r = std::find(rader.begin(), rader.end(), p) != rader.end();
    const bool want_d = std::find(direct.begin(), direct.end(), p) != direct.end();
    // Checks the two lists themselves: a prime that is missing from both, or present in both,
    // fails here.
    EXPECT_TRUE(want_r != want_d) << p;
    EXPECT_EQ(rader_ok(p), want_r) << p;
  }
}

TEST(TileSchedule, PrimitiveRoot) {
  const std::vector<std::pair<int, int>> cases = {{2, 2}, {3, 2}, {5, 2},  {7, 3},  {17, 3},
                                                  {19, 2}, {23, 5}, {29, 2}, {31, 3}, {37, 2},
                                                  {41, 6}, {43, 3}, {53, 2}};
  // The table expects 6 for 41 because 2, 3, 4 and 5 return to 1 after 20, 8, 10 and 20 steps,
  // short of the full 40.
  for (const auto& [p, g] : cases) EXPECT_EQ(primitive_root(p), g) << "p=" << p;
  // The root generates every non-zero residue exactly once.
  for (int p : {97, 193, 65537, 1000003}) {
    const int g = primitive_root(p);
    int64_t v = 1;
    int period = 0;
    // Counts the steps until the powers return to 1. For p = 7 and g = 3 they run 3, 2, 6, 4, 5,
    // 1, which is 6 = p - 1 steps. The 64-bit v is needed because v * g can pass the int range.
    do {
      v = v * g % p;
      ++period;
    } while (v != 1);
    EXPECT_EQ(period, p - 1) << "p=" << p;
  }
}

TEST(TileTables, PrimeTabLayout) {
  const auto& t = prime_tab<double>(11);
  // Half is (11 - 1) / 2, and the tables are 5 by 5. These are fatal checks because the entries
  // are indexed below.
  ASSERT_EQ(t.half, 5);
  ASSERT_EQ(t.c.size(), 25u);
  ASSERT_EQ(t.s.size(), 25u);
  const double pi = 3.141592653589793;
  EXPECT_NEAR(t.c[0], std::cos(2 * pi / 11), 1e-15);
  EXPECT_NEAR(t.s[0], std::sin(2 * pi / 11), 1e-15);
  // Index 7 is (k - 1) * 5 + (m - 1), and the angle is 2 pi * k * m / 11 = 12 pi / 11.
  EXPECT_NEAR(t.c[7], std::cos(12 * pi / 11), 1e-15);  // k = 2, m = 3
  EXPECT_NEAR(t.s[7], std::sin(12 * pi / 11), 1e-15);
  const auto& f = prime_tab<float>(11);
  // The float entry must be the double entry rounded once, not a cosine computed in float.
  EXPECT_EQ(f.c[7], float(t.c[7]));
}

TEST(TileTables, CachesBuildOnceAcrossThreads) {
  const PrimeTab<float>* a = nullptr;
  const PrimeTab<float>* b = nullptr;
  const RaderPlan<double>* ra = nullptr;
  const RaderPlan<double>* rb = nullptr;
  // Each thread writes its own pair of pointers, and the main thread reads them after both joins,
  // so the test itself has no data race.
  std::thread t1([&] { a = &prime_tab<float>(13); ra = &rader_plan<double>(101, false); });
  std::thread t2([&] { b = &prime_tab<float>(13); rb = &rader_plan<double>(101, false); });
  t1.join();
  t2.join();
  // Compares addresses, not contents: both threads must receive the same cached object.
  EXPECT_EQ(a, b);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(&prime_tab<float>(13), a);
  EXPECT_NE(&rader_plan<double>(101, true), ra);  // each direction has its own plan
}

TEST(TileTables, RaderPlan17) {
  const auto& rp = rader_plan<double>(17, false);
  EXPECT_EQ(rp.p, 17);
  EXPECT_EQ(rp.L, 16);
  // Successive powers of the root 3 modulo 17: 1, 3, 9, then 27 - 17 = 10, then 30 - 17 = 13.
  EXPECT_EQ(rp.perm_in, (std::vector<int>{1, 3, 9, 10, 13, 5, 15, 11, 16, 14, 8, 7, 4, 12, 2, 6}));
  // Powers of 6, the inverse of 3 since 3 * 6 = 18 = 1 modulo 17. After the leading 1 this is
  // perm_in read backwards.
  EXPECT_EQ(rp.perm_out, (std::vector<int>{1, 6, 2, 12, 4, 7, 8, 14, 16, 11, 15, 5, 13, 10, 9, 3}));
  EXPECT_EQ(rp.sched, (std::vector<int>{16}));
  // The spectrum is the forward DFT of b[q] = exp(-2 pi i perm_out[q] / 17).
  const double pi = 3.141592653589793;
  // Samples bins 0, 5, 10 and 15. At u = 0 the sum runs over the 16 non-trivial 17th roots of
  // unity and gives -1, which also shows that the stored spectrum is unscaled.
  for (int u = 0; u < 16; u += 5) {
    std::complex<double> s = 0;
    for (int m = 0; m < 16; ++m)
      s += std::polar(1.0, -2 * pi * rp.perm_out[m] / 17) * std::polar(1.0, -2 * pi * m * u / 16);
    EXPECT_NEAR(rp.bhat_re[u], s.real(), 1e-12);
    EXPECT_NEAR(rp.bhat_im[u], s.imag(), 1e-12);
  }
}
