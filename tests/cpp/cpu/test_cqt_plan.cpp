// What the constant-Q operations do with plans the Python bindings refuse or
// reshape: rows outside every octave are left as they were, and the adjoint
// keeps the last octave of a level.
#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

#include "cpu/ops/cqt.h"

using namespace orvane::cpu;

namespace {

// Builds small constant-Q plans by hand and runs the forward and adjoint operations on them. Each
// Octave owns random re and im arrays and its host record points into them, so the Octave must
// outlive every use of that record; a copied Octave's host would still point at the source's
// arrays. Both tests take their half-band taps from taps65.
struct Octave {
  std::vector<double> re, im;
  CqtOctaveHost host;
  Octave(int level, int hop, int n_fft, int row_lo, int rows, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    const int nb = n_fft / 2 + 1;
    re.resize(size_t(rows) * nb);
    im.resize(size_t(rows) * nb);
    for (auto& v : re) v = d(g);
    for (auto& v : im) v = d(g);
    host = {level, hop, n_fft, row_lo, rows, re.data(), im.data()};
  }
};

std::vector<double> taps65() {
  std::vector<double> t(65, 0.0);
  t[32] = 0.5;
  // Odd taps fall off with distance from the centre: k = 31 and k = 33 both give 0.3 / 2 = 0.15.
  for (int k = 1; k < 65; k += 2) t[k] = 0.3 / (1 + (k - 32) * (k - 32));
  return t;
}

}  // namespace

TEST(CqtPlan, UncoveredRowsKeepTheirValues) {
  // Octave a covers rows 0 and 1 and b covers row 3, which leaves rows 2 and 4 of the five to no
  // octave.
  const Octave a(0, 8, 16, 0, 2, 1), b(1, 4, 16, 3, 1, 2);
  const std::vector<CqtOctaveHost> octs{a.host, b.host};
  std::vector<double> x(200, 0.25);
  const auto taps = taps65();
  // A power cannot be negative, so -3 tells untouched cells from written ones.
  std::vector<double> out(5 * 10, -3.0);
  cqt_forward<double>(x.data(), 1, 200, 2, octs, taps.data(), 5, 10, Output::Power, 0.0,
                      out.data());
  for (int t = 0; t < 10; ++t) {
    EXPECT_EQ(out[2 * 10 + t], -3.0);
    EXPECT_EQ(out[4 * 10 + t], -3.0);
    EXPECT_GE(out[0 * 10 + t], 0.0);
    EXPECT_GE(out[3 * 10 + t], 0.0);
  }
}

TEST(CqtPlan, AdjointTakesTheLastOctaveOfALevel) {
  const Octave first(1, 4, 16, 0, 2, 3), last(1, 4, 16, 2, 2, 4), top(0, 8, 32, 4, 1, 5);
  std::mt19937 gen(6);
  std::normal_distribution<double> d;
  std::vector<double> x(300), g(6 * 12);
  for (auto& v : x) v = d(gen);
  for (auto& v : g) v = d(gen);
  const auto taps = taps65();
  std::vector<double> both(300), alone(300);
  const FrameStrides rows{6 * 12, 1, 12};  // (1, 6, 12) in C order
  cqt_adjoint_forward<double>(x.data(), g.data(), rows, 1, 300, 3,
                              {top.host, first.host, last.host}, taps.data(), 12,
                              Output::Magnitude, 0.0, both.data());
  cqt_adjoint_forward<double>(x.data(), g.data(), rows, 1, 300, 3, {top.host, last.host},
                              taps.data(), 12, Output::Magnitude, 0.0, alone.data());
  // g is random in rows 0 and 1 too, so a contribution from first would make the two results
  // differ.
  EXPECT_EQ(both, alone);
}
