// FFT engine against a direct DFT in long double, over the routes.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/fft.h"
#include "cpu/fft/row_decimated.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/twiddle.h"
#include "cpu/real_fft.h"

using namespace orvane::cpu_engine;
using cld = std::complex<long double>;

namespace {

std::vector<cld> dft(const std::vector<cld>& x, bool inverse) {
  const size_t n = x.size();
  std::vector<cld> y(n);
  const long double s = inverse ? 1.0L : -1.0L;
  const long double tp = 6.283185307179586476925286766559L;
  std::vector<cld> w(n);
  for (size_t t = 0; t < n; ++t) {
    const long double th = s * tp * static_cast<long double>(t) / n;
    w[t] = cld(std::cos(th), std::sin(th));
  }
  for (size_t k = 0; k < n; ++k) {
    cld acc = 0;
    size_t t = 0;
    for (size_t j = 0; j < n; ++j, t = (t + k) % n) acc += x[j] * w[t];
    y[k] = inverse ? acc / static_cast<long double>(n) : acc;
  }
  return y;
}

template <typename T>
double rel_err(const std::complex<T>* got, const std::vector<cld>& want) {
  long double num = 0, den = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    num += std::norm(cld(got[i].real(), got[i].imag()) - want[i]);
    den += std::norm(want[i]);
  }
  return den == 0 ? std::sqrt(static_cast<double>(num)) : std::sqrt(static_cast<double>(num / den));
}

template <typename T>
double tol(int n) {
  const double lg = std::max(1.0, std::log2(static_cast<double>(n)));
  return (sizeof(T) == 8 ? 2e-15 : 1.5e-7) * lg * 4;
}

const int kLengths[] = {1,  2,   3,   5,   12,  15,  16,  18,  20,  24,  28,  32,  36,
                        37, 41,  44,  48,  64,  82,  96,  100, 108, 128, 180, 256, 360,
                        1000, 1009, 2016, 2048, 3528, 4096};

template <typename T>
void check_c2c(int n, int64_t rows, bool inverse, bool inplace) {
  std::mt19937 rng(n * 7 + rows);
  std::normal_distribution<double> nd;
  std::vector<std::complex<T>> x(rows * n), y(rows * n);
  for (auto& v : x) v = {static_cast<T>(nd(rng)), static_cast<T>(nd(rng))};
  std::vector<std::complex<T>> x0 = x;
  if (inplace) {
    fft_c2c<T>(x.data(), x.data(), rows, n, inverse);
    y = x;
  } else {
    fft_c2c<T>(x.data(), y.data(), rows, n, inverse);
    ASSERT_EQ(x, x0);
  }
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<cld> xr(n);
    for (int j = 0; j < n; ++j) xr[j] = cld(x0[r * n + j].real(), x0[r * n + j].imag());
    const auto want = dft(xr, inverse);
    EXPECT_LT(rel_err(y.data() + r * n, want), tol<T>(n))
        << "n=" << n << " row=" << r << " inverse=" << inverse << " inplace=" << inplace;
  }
}

template <typename T>
void check_real(int n, int64_t rows) {
  std::mt19937 rng(n * 13 + rows);
  std::normal_distribution<double> nd;
  const int nb = n / 2 + 1;
  std::vector<T> x(rows * n);
  for (auto& v : x) v = static_cast<T>(nd(rng));
  std::vector<std::complex<T>> X(rows * nb + 1, std::complex<T>(-7, -7));
  rfft<T>(x.data(), X.data(), rows, n);
  EXPECT_EQ(X[rows * nb], std::complex<T>(-7, -7)) << "wrote past the last row, n=" << n;
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<cld> xr(n);
    for (int j = 0; j < n; ++j) xr[j] = x[r * n + j];
    auto want = dft(xr, false);
    want.resize(nb);
    EXPECT_LT(rel_err(X.data() + r * nb, want), tol<T>(n)) << "rfft n=" << n << " row=" << r;
    EXPECT_EQ(X[r * nb].imag(), T(0));
    if (n % 2 == 0) {
      EXPECT_EQ(X[r * nb + nb - 1].imag(), T(0));
    }
  }
  // Garbage in the edge bins' imaginary parts must not matter.
  std::vector<std::complex<T>> Xd = X;
  for (int64_t r = 0; r < rows; ++r) {
    Xd[r * nb].imag(T(3.5));
    if (n % 2 == 0) {
      Xd[r * nb + nb - 1].imag(T(-2.25));
    }
  }
  std::vector<T> back(rows * n + 1, T(-9));
  irfft<T>(Xd.data(), back.data(), rows, n);
  EXPECT_EQ(back[rows * n], T(-9));
  double num = 0, den = 0;
  for (int64_t i = 0; i < rows * n; ++i) {
    num += (back[i] - x[i]) * double(back[i] - x[i]);
    den += x[i] * double(x[i]);
  }
  EXPECT_LT(std::sqrt(num / den), tol<T>(n)) << "irfft(rfft) n=" << n;
}

// A random row of the row engine on its own (whatever route fft_c2c would
// take for n), serial and pooled passes bit-identical; returns the result.
template <typename T>
std::vector<std::complex<T>> run_row(const std::vector<std::complex<T>>& x, bool inverse,
                                     T scale) {
  const int n = static_cast<int>(x.size());
  std::vector<std::complex<T>> y(n), yp(n);
  std::vector<T> s0(row_work_vals<T>(n)), s1(row_work_vals<T>(n));
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T* xs = reinterpret_cast<const T*>(x.data());
  row_c2c<T>(xs, reinterpret_cast<T*>(y.data()), n, pl, inverse, scale, s0.data(), s1.data());
  row_c2c_pooled<T>(xs, reinterpret_cast<T*>(yp.data()), n, pl, inverse, scale, s0.data(),
                    s1.data());
  EXPECT_EQ(y, yp) << "pooled differs, n=" << n << " inverse=" << inverse;
  return y;
}

template <typename T>
std::vector<std::complex<T>> random_row(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<std::complex<T>> x(n);
  for (auto& v : x) v = {static_cast<T>(nd(rng)), static_cast<T>(nd(rng))};
  return x;
}

// The row engine against the direct DFT.
template <typename T>
void check_row(int n, bool inverse) {
  const auto x = random_row<T>(n, n * 5 + inverse);
  const auto y = run_row<T>(x, inverse, inverse ? static_cast<T>(1.0 / n) : T(1));
  std::vector<cld> xr(n);
  for (int j = 0; j < n; ++j) xr[j] = cld(x[j].real(), x[j].imag());
  EXPECT_LT(rel_err(y.data(), dft(xr, inverse)), tol<T>(n))
      << "n=" << n << " inverse=" << inverse;
}

// A long row against the direct DFT at a spread of bins (the whole direct
// DFT would take too long), serial and pooled bit-identical.
template <typename T>
void check_row_bins(int n, bool inverse) {
  const auto x = random_row<T>(n, n * 7 + inverse);
  const auto y = run_row<T>(x, inverse, T(1));
  const long double tp = 6.283185307179586476925286766559L * (inverse ? 1 : -1);
  std::vector<cld> w(n);
  for (int t = 0; t < n; ++t) w[t] = std::polar(1.0L, tp * t / n);
  long double num = 0, den = 0;
  std::vector<int> bins = {0, 1, 2, 3, n / 2, n - 1, n / 3, n / 4 + 1, n / 16 - 1, n / 128 + 5};
  for (int k = 7; k < n; k += n / 13 + 11) bins.push_back(k);
  for (int k : bins) {
    cld acc = 0;
    int64_t t = 0;
    for (int j = 0; j < n; ++j, t = (t + k) % n) acc += cld(x[j].real(), x[j].imag()) * w[t];
    num += std::norm(cld(y[k].real(), y[k].imag()) - acc);
    den += std::norm(acc);
  }
  EXPECT_LT(std::sqrt(static_cast<double>(num / den)), tol<T>(n))
      << "n=" << n << " inverse=" << inverse;
}

// Forward then inverse of a long row, serial and pooled bit-identical.
template <typename T>
void check_row_round_trip(int n) {
  std::vector<std::complex<T>> x(n), X(n), Xp(n), back(n);
  for (int i = 0; i < n; ++i) x[i] = {static_cast<T>(std::sin(i * 0.37)), static_cast<T>(std::cos(i * 1.3))};
  std::vector<T> s0(row_work_vals<T>(n)), s1(row_work_vals<T>(n));
  const T* xs = reinterpret_cast<const T*>(x.data());
  const RowPlan<T>& pf = row_plan<T>(n, false);
  const RowPlan<T>& pi = row_plan<T>(n, true);
  row_c2c<T>(xs, reinterpret_cast<T*>(X.data()), n, pf, false, T(1), s0.data(), s1.data());
  row_c2c_pooled<T>(xs, reinterpret_cast<T*>(Xp.data()), n, pf, false, T(1), s0.data(),
                    s1.data());
  EXPECT_EQ(X, Xp) << "pooled differs, n=" << n;
  row_c2c_pooled<T>(reinterpret_cast<const T*>(X.data()), reinterpret_cast<T*>(back.data()), n,
                    pi, true, static_cast<T>(1.0 / n), s0.data(), s1.data());
  double num = 0, den = 0;
  for (int i = 0; i < n; ++i) {
    num += std::norm(std::complex<double>(back[i]) - std::complex<double>(x[i]));
    den += std::norm(std::complex<double>(x[i]));
  }
  EXPECT_LT(std::sqrt(num / den), 2 * tol<T>(n)) << "n=" << n;
}

}  // namespace

// Lengths whose steps include the 16-point first pass (two leading radix-4
// passes of an even count), the 20- and 40-point first passes (500, 1000,
// 12500: n/R columns, an odd count, the last column vector overlapping),
// fused radix-16, radix-32 (4 then 8), radix-64 (8 then 8: float 1024) and
// radix-9 steps and lone passes (radix 8: 1024, 4096, 8192, 16384).
TEST(FftRowEngine, PassesMatchDirectDft) {
  for (int n : {56, 64, 72, 100, 128, 168, 256, 500, 512, 768, 1000, 1024, 1080, 1280, 1344,
                1536, 2304, 2016, 2560, 3528, 4096, 5000})
    for (bool inv : {false, true}) {
      check_row<double>(n, inv);
      check_row<float>(n, inv);
    }
  for (int n : {8192, 12500, 16384})
    for (bool inv : {false, true}) {
      check_row_bins<double>(n, inv);
      check_row_bins<float>(n, inv);
    }
}

// Two radix-8 passes of a double row run as one blocked sweep: the first
// two of 8192 points, and the last two of 16384 when the row is transformed
// in place (as its pieces are).  In place and out of place, serial and
// pooled, the results are the same to the bit.
TEST(FftRowEngine, BlockedRadix8Pairs) {
  EXPECT_TRUE(pair8_at(row_plan<double>(8192, false), 1, false));
  EXPECT_TRUE(pair8_at(row_plan<double>(16384, false), 2, true));
  EXPECT_FALSE(pair8_at(row_plan<double>(16384, false), 2, false));
  EXPECT_FALSE(pair8_at(row_plan<float>(16384, false), 2, true));
  for (int n : {8192, 16384})
    for (bool inv : {false, true}) {
      const RowPlan<double>& pl = row_plan<double>(n, inv);
      const double sc = inv ? 1.0 / n : 1.0;
      std::vector<double> x(2 * n), y(2 * n), z, zp, s0(row_work_vals<double>(n)),
          s1(row_work_vals<double>(n));
      for (int i = 0; i < 2 * n; ++i) x[i] = std::sin(i * 0.61) + 0.25 * std::cos(i * 2.9);
      row_c2c<double>(x.data(), y.data(), n, pl, inv, sc, s0.data(), s1.data());
      z = x;
      row_c2c<double>(z.data(), z.data(), n, pl, inv, sc, s0.data(), s1.data());
      zp = x;
      row_c2c_pooled<double>(zp.data(), zp.data(), n, pl, inv, sc, s0.data(), s1.data());
      EXPECT_EQ(y, z) << "n=" << n << " inverse=" << inv;
      EXPECT_EQ(y, zp) << "n=" << n << " inverse=" << inv;
    }
}

TEST(FftRowEngine, LongRowsPooledRoundTrip) {
  for (int n : {65536, 73728, 1 << 17, 49152, 1 << 18, 1 << 19}) {
    check_row_round_trip<double>(n);
    check_row_round_trip<float>(n);
  }
}

// Long rows whose last steps derive their twiddles from small tables:
// radix 4x4, 4x8, 3x3 and 5x5 steps in that form (500000: at strides that
// are not a multiple of kDerivedB).
TEST(FftRowEngine, DerivedTwiddleStepsMatchDirectDft) {
  for (int n : {1 << 19, 1 << 18, 9 << 15, 25 << 14, 500000}) {
    bool derived = false;  // (forward rows of 2^18 run in 8 pieces without one)
    for (bool inv : {false, true})
      for (const RowStep& s : row_plan<double>(n, inv).steps) derived |= s.derived;
    EXPECT_TRUE(derived) << "n=" << n;
    for (bool inv : {false, true}) {
      check_row_bins<double>(n, inv);
      check_row_bins<float>(n, inv);
    }
  }
}

// A padded layout of segments of odd * 2^sh points puts point i at
// i + (i / segment) * P, for every point of rows up to 2^24 points, the
// largest segments and odd factors included.
TEST(FftRowEngine, PadsOfOddSegments) {
  for (int odd : {1, 3, 5, 7, 25}) {
    for (int sh : {2, 10, 13, 15}) {
      const int64_t seg = int64_t(odd) << sh, end = int64_t(1) << 24;
      const RowPad p = RowPad::segments(static_cast<int>(seg), 4);
      // Both sides of every segment's start, where a rounded quotient
      // would show.
      for (int64_t b = seg; b < end; b += seg)
        for (int64_t i : {b - 1, b, b + 1})
          ASSERT_EQ(p.at(i), i + i / seg * 4) << odd << " " << sh << " " << i;
    }
  }
  // The rows that pad so: 3 * 2^17 points in 16 pieces of 3 * 2^13, where
  // those run nested.
  const RowPlan<double>& pl = row_plan<double>(3 << 17, false);
  if (pl.pad.P != 0) {
    EXPECT_EQ(pl.pad.at(int64_t(5) * 24576 + 7), 5 * (24576 + pl.pad.P) + 7);
  }
}

// Which rows run in pieces: double rows of 2^15, 2^16 and 2^17 points (8
// pieces of 4096, 8192 and 16384), 2^18 (8 pieces of 32768 forward, 16 of
// 16384 back), 2^19 and 2^20 (32
// pieces of 16384 and 32768), rows of 500000 and 3 * 2^17 (cut into 25 and
// 16 pieces, or the second padded after each piece), not float ones, nor
// rows whose plan keeps its work areas plain or whose pieces would not fit
// L2.  Their results are checked against the
// direct DFT here (2^15, 2^16, 2^17, 2^20) and by the derived-twiddle test
// above (2^18, 2^19), and through the real routes in test_real_fused.
TEST(FftRowEngine, RowsInPieces) {
  struct Pieces {
    int n, forward, back;
  };
  const Pieces pieces[] = {{1 << 15, 8, 8},   {1 << 16, 8, 8},   {1 << 17, 8, 8},
                           {1 << 18, 8, 16},  {1 << 19, 32, 32}, {1 << 20, 32, 32}};
  for (bool inv : {false, true}) {
    for (auto [n, forward, back] : pieces) {
      const RowPlan<double>& pl = row_plan<double>(n, inv);
      EXPECT_TRUE(decimated_rows(pl, n)) << n;
      EXPECT_EQ(last_radix(pl), inv ? back : forward) << n;
      EXPECT_FALSE(decimated_rows(row_plan<float>(n, inv), n)) << n;
    }
    for (int n : {1 << 14, 1 << 21, 16384, 3 << 16})
      EXPECT_FALSE(decimated_rows(row_plan<double>(n, inv), n)) << n;
    // Cut into 25 pieces of 20000 and 16 of 24576 (cut_rows; the second
    // with its radix-3 pass before the last step).  Where pieces of 24576
    // run nested, the row pads after each piece instead of being cut.
    for (int n : {500000, 3 << 17}) {
      const RowPlan<double>& pl = row_plan<double>(n, inv);
      EXPECT_EQ(cut_rows(pl, n), pl.pad.P == 0) << n;
      EXPECT_EQ(pl.pad.P != 0, n != 500000 && nested_pieces(n / 16, piece_plan(n / 16, inv).steps))
          << n;
      EXPECT_TRUE(decimated_rows(pl, n)) << n;
      check_row_bins<double>(n, inv);
    }
    EXPECT_FALSE(cut_rows(row_plan<double>(1 << 19, inv), 1 << 19));
    for (int n : {1 << 15, 1 << 16, 1 << 17, 1 << 20}) check_row_bins<double>(n, inv);
  }
}

// Ways to run a sweep's units: in one job, and in jobs of three units.
const auto serial = [](int64_t units, auto&& fn) { fn(0, units); };
const auto threes = [](int64_t units, auto&& fn) {
  for (int64_t lo = 0; lo < units; lo += 3) fn(lo, std::min(units, lo + 3));
};

// The pieces take their first pass straight from the row instead of from
// a cut: the same pieces to the bit, whatever the units of work (here one
// job, then jobs of three units), from a row off a 16-byte boundary too
// (a real row viewed as complex points).
static void check_first_pass_from_row(int m) {
  std::vector<double> zbuf(2 * m + 1);
  for (size_t i = 0; i < zbuf.size(); ++i) zbuf[i] = std::sin(i * 0.37) + 0.5 * std::cos(i * 1.3);
  for (bool inv : {false, true}) {
    const RowPlan<double>& pl = row_plan<double>(m, inv);
    ASSERT_TRUE(first_pass_from_row(pl, m));
    const int R = last_radix(pl), M = m / R;
    const RowPlan<double>& sub = piece_plan(M, inv);
    std::vector<double> s0(row_work_vals<double>(M)), s1(s0.size());
    for (const double* z : {zbuf.data(), zbuf.data() + 1}) {
      // The cut: piece g holds the points g, g+R, g+2R, ... of the row,
      // each transformed whole by the pieces' plan.
      std::vector<double> cut(row_work_vals<double>(m)), first(cut.size());
      for (int g = 0; g < R; ++g) {
        double* p = cut.data() + 2 * pl.pad.at(int64_t(g) * M);
        for (int c = 0; c < M; ++c) {
          p[2 * c] = z[2 * (int64_t(c) * R + g)];
          p[2 * c + 1] = z[2 * (int64_t(c) * R + g) + 1];
        }
        row_c2c<double>(p, p, M, sub, inv, 1.0, s0.data(), s1.data());
      }
      for (int run = 0; run < 2; ++run) {
        if (run == 0) {
          first_pass_to_pieces(z, first.data(), m, pl, inv, serial);
          transform_pieces(first.data(), m, pl, inv, serial);
        } else {
          first_pass_to_pieces(z, first.data(), m, pl, inv, threes);
          transform_pieces(first.data(), m, pl, inv, threes);
        }
        for (int g = 0; g < R; ++g) {
          const ptrdiff_t at = 2 * pl.pad.at(int64_t(g) * M);
          ASSERT_TRUE(std::equal(cut.begin() + at, cut.begin() + at + 2 * M, first.begin() + at))
              << "m=" << m << " inverse=" << inv << " piece " << g << " run " << run;
        }
      }
    }
  }
}

// (The pieces of 4096 points of rows of 2^15 run their later steps in place,
// one column run at a time: against row_c2c's sweeps through a work area.)
TEST(FftRowEngine, PiecesFirstPassFromTheRow) {
  for (int m : {1 << 15, 1 << 17, 1 << 18, 1 << 19, 1 << 20}) check_first_pass_from_row(m);
}

// The first pass from the row through a buffer, a few points of each run
// at a time (first_pass_stage, taken where the L1 cache has 8 ways or
// fewer): the same pieces to the bit as reading the row in place, with
// stages of part of a vector and of whole vectors, a last stage cut short,
// units of work of three blocks, and a row off a 16-byte boundary.
TEST(FftRowEngine, StagedFirstPassFromTheRow) {
  for (int m : {1 << 15, 1 << 17, 1 << 18}) {
    std::vector<double> zbuf(2 * m + 1);
    for (size_t i = 0; i < zbuf.size(); ++i) zbuf[i] = std::sin(i * 0.71) - std::cos(i * 0.23);
    for (bool inv : {false, true}) {
      const RowPlan<double>& pl = row_plan<double>(m, inv);
      const int R = last_radix(pl);
      const RowPlan<double>& sub = piece_plan(m / R, inv);
      for (const double* z : {zbuf.data(), zbuf.data() + 1}) {
        std::vector<double> plain(row_work_vals<double>(m)), staged(plain.size());
        first_pass_to_pieces(z, plain.data(), m, R, sub, inv, serial, pl.pad, 0);
        // Two pieces, a vector, three vectors and the buffer's worth of
        // points of each run at a time.
        for (int stage : {2, R, 3 * R, kStageBytes / (16 * 32)}) {
          std::fill(staged.begin(), staged.end(), 0.0);
          first_pass_to_pieces(z, staged.data(), m, R, sub, inv, threes, pl.pad, stage);
          EXPECT_EQ(plain, staged) << "m=" << m << " inverse=" << inv << " stage " << stage;
        }
      }
    }
  }
}

// Forward pieces of 16384, 32768 and 24576 points (the last of a row cut in
// 16) as their parts of 4096 and a last step over the piece
// (nested_piece_plan, which piece_plan gives where the L2 cache is small):
// the first pass from the row (read in place and staged) and the parts run
// in place give the pieces the plan's own sweeps give a cut piece, to the
// bit, whatever the units of work, from a row off a 16-byte boundary too.
TEST(FftRowEngine, NestedPiecesInPlace) {
  const std::pair<int, int> rows[] = {{1 << 17, 4}, {1 << 20, 8}, {3 << 17, 6}};
  for (auto [m, parts] : rows) {
    const RowPlan<double>& pl = row_plan<double>(m, false);
    const int R = last_radix(pl), M = m / R;
    const RowPlan<double>& sub = nested_piece_plan(M);
    ASSERT_TRUE(nested_pieces(M, sub.steps)) << M;
    ASSERT_EQ(sub.steps[4].radix(), parts) << M;
    std::vector<double> zbuf(2 * m + 1);
    for (size_t i = 0; i < zbuf.size(); ++i)
      zbuf[i] = std::cos(i * 0.29) + 0.25 * std::sin(i * 2.1);
    std::vector<double> s0(row_work_vals<double>(M)), s1(s0.size());
    for (const double* z : {zbuf.data(), zbuf.data() + 1}) {
      // The cut pieces 16 bytes off a 32-byte boundary, where row_c2c
      // could take another last step: the same bits still.
      const size_t len = row_work_vals<double>(m);
      std::vector<double> cbuf(len + 2), nbuf(len + 2);
      double* const cut = cbuf.data() + (reinterpret_cast<uintptr_t>(cbuf.data()) % 32 ? 0 : 2);
      double* const nested = nbuf.data();
      for (int g = 0; g < R; ++g) {
        double* p = cut + 2 * pl.pad.at(int64_t(g) * M);
        for (int c = 0; c < M; ++c) {
          p[2 * c] = z[2 * (int64_t(c) * R + g)];
          p[2 * c + 1] = z[2 * (int64_t(c) * R + g) + 1];
        }
        const std::vector<double> in(p, p + (g == 0 ? 2 * M : 0));
        row_c2c<double>(p, p, M, sub, false, 1.0, s0.data(), s1.data());
        if (g != 0) continue;
        // A few bins of the first piece against the direct DFT.
        for (int k : {0, 1, 777, M / 2 + 3, M - 1}) {
          std::complex<double> ref = 0;
          for (int c = 0; c < M; ++c)
            ref += std::complex<double>(in[2 * c], in[2 * c + 1]) *
                   std::polar(1.0, -2 * M_PI * double(int64_t(c) * k % M) / M);
          EXPECT_LT(std::abs(std::complex<double>(p[2 * k], p[2 * k + 1]) - ref), 1e-10 * M)
              << "m=" << m << " bin " << k;
        }
      }
      for (int run = 0; run < 2; ++run) {
        std::fill(nested, nested + len, 0.0);
        if (run == 0) {
          first_pass_to_pieces(z, nested, m, R, sub, false, serial, pl.pad, 0);
          transform_pieces(nested, m, R, sub, false, serial, pl.pad);
        } else {
          first_pass_to_pieces(z, nested, m, R, sub, false, threes, pl.pad,
                               kStageBytes / (16 * 32));
          transform_pieces(nested, m, R, sub, false, threes, pl.pad);
        }
        for (int g = 0; g < R; ++g) {
          const ptrdiff_t at = 2 * pl.pad.at(int64_t(g) * M);
          ASSERT_TRUE(std::equal(cut + at, cut + at + 2 * M, nested + at))
              << "m=" << m << " piece " << g << " run " << run;
        }
      }
    }
  }
}

// Cut rows whose pieces' plan allows it take the pieces' first pass
// straight from the row (cut_first_from_row): the same pieces to the bit as
// the cut and row_c2c on each piece, whatever the units of work, from a row
// off a 16-byte boundary too.  The table gives each row's pieces and the
// first pass of their plan (0: the cut stays, its plan pads its areas).
TEST(FftRowEngine, CutPiecesFirstPassFromTheRow) {
  struct Case {
    int m, R, first;
  };
  for (const Case& c : {Case{500000, 25, 8}, Case{3 << 17, 16, 8}, Case{409600, 25, 16},
                        Case{360000, 25, 4}, Case{819200, 25, 0}}) {
    const int m = c.m;
    std::vector<double> zbuf(2 * m + 1);
    for (size_t i = 0; i < zbuf.size(); ++i)
      zbuf[i] = std::sin(i * 0.37) + 0.5 * std::cos(i * 1.3);
    for (bool inv : {false, true}) {
      // Rows whose pieces run nested pad them instead of being cut
      // (odd_piece_pad); the cut forms are checked all the same, for
      // machines whose L2 takes the pieces whole.
      const RowPlan<double>& pl = row_plan<double>(m, inv);
      ASSERT_EQ(cut_rows(pl, m), pl.pad.P == 0) << m;
      ASSERT_EQ(last_radix(pl), c.R) << m;
      const int M = m / c.R;
      const RowPlan<double>& sub = row_plan<double>(M, inv);
      ASSERT_EQ(cut_first_from_row(M, sub), c.first != 0) << m;
      if (c.first == 0) continue;
      ASSERT_EQ(sub.steps[0].r, c.first) << m;
      for (const double* z : {zbuf.data(), zbuf.data() + 1}) {
        std::vector<double> cut(2 * static_cast<size_t>(m)), first(cut.size());
        cut_to_pieces(z, cut.data(), m, c.R, serial);
        transform_cut_pieces(cut.data(), m, c.R, inv, serial);
        for (int run = 0; run < 2; ++run) {
          std::fill(first.begin(), first.end(), 0.0);
          if (run == 0)
            cut_first_pass_to_pieces(z, first.data(), m, c.R, sub, inv, serial);
          else
            cut_first_pass_to_pieces(z, first.data(), m, c.R, sub, inv, threes);
          ASSERT_TRUE(first == cut) << "m=" << m << " inverse=" << inv << " run " << run;
        }
      }
    }
  }
}

// A cut piece's plan may use the piece itself as one of its work areas
// (piece_as_work): from its input (row_c2c) and from step 1 on, after a
// first pass written into the piece (cut_first_pass_to_pieces), the same
// bits as with two areas of its own, for pieces whose plans end in a lone
// step read in place and in a blocked radix-8 pair (which keeps two areas
// where it would read the piece).
TEST(FftRowEngine, PieceAsItsOwnWorkArea) {
  bool own[2] = {false, false};
  for (int M : {4096, 8192, 9216, 12288, 14400, 16384, 20000, 20480, 24576, 28672}) {
    for (bool inv : {false, true}) {
      const RowPlan<double>& sub = row_plan<double>(M, inv);
      const size_t S = sub.steps.size(), len = row_work_vals<double>(M) + 8;
      std::vector<double> x(2 * static_cast<size_t>(M)), ref(x.size()), p(x.size());
      std::vector<double> s0(len), s1(len);
      for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(i * 0.61) + 0.3 * std::cos(i * 2.3);
      ref = x;
      row_c2c<double>(ref.data(), ref.data(), M, sub, inv, 1.0, s0.data(), s1.data());
      if (sub.pad.P != 0) {
        EXPECT_FALSE(piece_as_work(sub, 0, 0)) << M;
        continue;
      }
      if (piece_as_work(sub, 0, 0)) {
        own[0] = true;
        p = x;
        row_c2c<double>(p.data(), p.data(), M, sub, inv, 1.0, p.data(), s1.data());
        EXPECT_TRUE(p == ref) << "M=" << M << " inverse=" << inv;
      }
      if (S >= 3 && piece_as_work(sub, 2, 1)) {
        own[1] = true;
        run_steps<double>(x.data(), nullptr, M, sub, inv, 1.0, s0.data(), p.data(), nullptr, 0,
                          1, serial);
        run_steps<double>(p.data(), p.data(), M, sub, inv, 1.0, s0.data(), p.data(), nullptr,
                          1, 2, serial);
        run_steps<double>(p.data(), p.data(), M, sub, inv, 1.0, s0.data(), p.data(), nullptr,
                          2, S, serial);
        EXPECT_TRUE(p == ref) << "from step 2, M=" << M << " inverse=" << inv;
      }
    }
  }
  EXPECT_TRUE(own[0] && own[1]);
}

TEST(FftRowEngine, StepsOfTheSchedule) {
  auto kinds = [](const auto& pl) {
    std::vector<std::pair<int, int>> k;  // (radix, Ls), a fused step as r*r2
    for (const RowStep& s : pl.steps)
      k.push_back({s.kind == RowStep::Fused ? s.r * s.r2 : s.r, s.Ls});
    return k;
  };
  using K = std::vector<std::pair<int, int>>;
  EXPECT_EQ(kinds(row_plan<double>(256, false)), (K{{8, 1}, {32, 8}}));
  EXPECT_EQ(kinds(row_plan<double>(4096, false)), (K{{16, 1}, {32, 16}, {8, 512}}));
  EXPECT_EQ(kinds(row_plan<double>(1024, false)), (K{{8, 1}, {8, 8}, {16, 64}}));
  EXPECT_EQ(kinds(row_plan<float>(1024, false)), (K{{16, 1}, {64, 16}}));
  EXPECT_EQ(kinds(row_plan<double>(3072, false)), (K{{4, 1}, {16, 4}, {16, 64}, {3, 1024}}));
  EXPECT_EQ(kinds(row_plan<double>(2048, false)), (K{{8, 1}, {16, 8}, {16, 128}}));
  EXPECT_EQ(kinds(row_plan<double>(2304, true)), (K{{16, 1}, {16, 16}, {9, 256}}));
  EXPECT_EQ(kinds(row_plan<double>(144, false)), (K{{4, 1}, {4, 4}, {9, 16}}));
  EXPECT_EQ(kinds(row_plan<double>(512, false)), (K{{16, 1}, {32, 16}}));
  EXPECT_EQ(kinds(row_plan<double>(8192, false)), (K{{16, 1}, {8, 16}, {8, 128}, {8, 1024}}));
  EXPECT_EQ(kinds(row_plan<double>(16384, false)), (K{{16, 1}, {16, 16}, {8, 256}, {8, 2048}}));
  EXPECT_EQ(kinds(row_plan<float>(128, false)), (K{{4, 1}, {32, 4}}));
  EXPECT_EQ(kinds(row_plan<double>(128, false)), (K{{8, 1}, {16, 8}}));
  EXPECT_EQ(kinds(row_plan<double>(1536, false)), (K{{16, 1}, {32, 16}, {3, 512}}));
  EXPECT_EQ(kinds(row_plan<double>(1000, false)), (K{{40, 1}, {25, 40}}));
  EXPECT_EQ(kinds(row_plan<double>(500, true)), (K{{20, 1}, {25, 20}}));
  EXPECT_EQ(kinds(row_plan<double>(12500, false)), (K{{20, 1}, {25, 20}, {25, 500}}));
  EXPECT_EQ(kinds(row_plan<double>(200, false)), (K{{4, 1}, {2, 4}, {25, 8}}));
  EXPECT_EQ(kinds(row_plan<double>(72, false)), (K{{4, 1}, {2, 4}, {9, 8}}));
  EXPECT_EQ(kinds(row_plan<double>(56, false)), (K{{4, 1}, {14, 4}}));
  EXPECT_EQ(kinds(row_plan<double>(100, true)), (K{{4, 1}, {25, 4}}));
  EXPECT_EQ(kinds(row_plan<double>(1 << 18, false)),
            (K{{16, 1}, {32, 16}, {8, 512}, {8, 4096}, {8, 32768}}));
  EXPECT_EQ(kinds(row_plan<double>(1 << 18, true)),
            (K{{16, 1}, {32, 16}, {32, 512}, {16, 16384}}));
  EXPECT_EQ(kinds(row_plan<double>(1 << 19, false)),
            (K{{16, 1}, {32, 16}, {32, 512}, {32, 16384}}));
  EXPECT_EQ(kinds(row_plan<double>(1 << 21, false)),
            (K{{8, 1}, {16, 8}, {16, 128}, {16, 2048}, {16, 32768}, {4, 524288}}));
  // Rows of 2^19 points pad their work areas after every 16384 points (the
  // derived-twiddle test checks them against the direct DFT); rows whose
  // strides are not all whole segments stay plain, unless they run in
  // pieces (double rows of 2^18: its 8 pieces forward, 16 back).
  for (bool inv : {false, true}) {
    EXPECT_EQ(row_plan<double>(1 << 19, inv).pad.sh, 14);
    EXPECT_EQ(row_plan<double>(1 << 19, inv).pad.P, 4);
    EXPECT_EQ(row_plan<float>(1 << 19, inv).pad.P, 8);
    EXPECT_EQ(row_plan<double>(1 << 18, inv).pad.sh, inv ? 14 : 15);
    EXPECT_EQ(row_plan<double>(1 << 18, inv).pad.P, 4);
    EXPECT_EQ(row_plan<float>(1 << 18, inv).pad.P, 0);
    EXPECT_EQ(row_plan<double>(1 << 21, inv).pad.P, 0);
    EXPECT_EQ(row_plan<double>(16384, inv).pad.P, 0);
  }
}

TEST(FftC2C, MatchesDirectDftDouble) {
  for (int n : kLengths)
    for (bool inv : {false, true}) check_c2c<double>(n, 3, inv, false);
}

TEST(FftC2C, MatchesDirectDftFloat) {
  for (int n : kLengths)
    for (bool inv : {false, true}) check_c2c<float>(n, 3, inv, false);
}

TEST(FftC2C, InPlaceAndManyRows) {
  for (int n : {16, 41, 44, 1000})
    for (bool inv : {false, true}) {
      check_c2c<double>(n, 13, inv, true);
      check_c2c<float>(n, 21, inv, true);
    }
  check_c2c<double>(16, 2000, false, false);  // many jobs on the pool
}

TEST(FftC2C, ZeroRowsAndZeroLengthWriteNothing) {
  std::vector<std::complex<double>> y(4, {5, 5});
  fft_c2c<double>(y.data(), y.data(), 0, 4, false);
  fft_c2c<double>(y.data(), y.data(), 1, 0, false);
  for (auto v : y) EXPECT_EQ(v, std::complex<double>(5, 5));
}

TEST(FftReal, MatchesDirectDft) {
  for (int n : {1, 2, 3, 4, 16, 30, 31, 32, 36, 37, 40, 41, 44, 48, 88, 94, 96, 1000, 1009, 2018,
                4096}) {
    for (int64_t rows : {1, 2, 3, 9, 17}) {
      if (n > 1000 && rows > 2) continue;
      check_real<double>(n, rows);
      check_real<float>(n, rows);
    }
  }
}

TEST(FftRowEngine, Schedules) {
  using S = std::vector<int>;
  EXPECT_EQ(row_schedule(16), (S{4, 4}));
  EXPECT_EQ(row_schedule(24), (S{4, 2, 3}));
  EXPECT_EQ(row_schedule(32), (S{8, 4}));
  EXPECT_EQ(row_schedule(128), (S{8, 4, 4}));
  EXPECT_EQ(row_schedule(2016), (S{8, 4, 3, 3, 7}));
  EXPECT_EQ(row_schedule(3528), (S{4, 2, 3, 3, 7, 7}));
  EXPECT_EQ(row_schedule(65536), S(8, 4));
}

TEST(FftRouting, GateAndRowTest) {
  EXPECT_FALSE(needs_bluestein(37));
  EXPECT_TRUE(needs_bluestein(41));
  EXPECT_FALSE(needs_bluestein(82));
  EXPECT_EQ(c2c_route(16), C2CRoute::Row);
  EXPECT_EQ(c2c_route(12), C2CRoute::Tile);
  EXPECT_EQ(c2c_route(18), C2CRoute::Tile);
  EXPECT_EQ(c2c_route(41), C2CRoute::Bluestein);
  EXPECT_EQ(real_route(32), RealRoute::Row);
  EXPECT_EQ(real_route(30), RealRoute::TileHalf);
  EXPECT_EQ(real_route(31), RealRoute::TileFull);
  EXPECT_EQ(real_route(94), RealRoute::BluesteinHalf);
  EXPECT_EQ(bluestein_M(8), 16);
  EXPECT_EQ(bluestein_M(9), 32);
  EXPECT_EQ(bluestein_M(1009), 2048);
}

TEST(FftBluestein, HugeLengthRefused) {
  EXPECT_THROW(bluestein_M(1 << 30), std::length_error);
  EXPECT_THROW(bluestein_plan<float>(2147483647, false), std::length_error);
}
