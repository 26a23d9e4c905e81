// The real row route with the split fused into the complex FFT's last sweep
// and the merge into its first: against a long-double direct DFT, and bit
// for bit against the separate sweeps (row_c2c + rfft_split, irfft_merge +
// row_c2c) however the sweeps run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cpu/fft/fft.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/real_fused.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/split_kernels.h"
#include "cpu/fft/twiddle.h"
#include "random_values.h"

using namespace orvane::cpu_engine;
using cld = std::complex<long double>;

namespace {

// Half lengths m (rows of 2m reals) and the last step / first pass each
// brings (forward plan; "a x b @ Ls" a fused step).
const int kShort[] = {
    16,    // 4, then 4 @ 4
    20,    // 4, then 5 @ 4 (first pass columns not whole vectors)
    24,    // 4, then 2x3 @ 4
    28,    // 4, then 7 @ 4
    32,    // 8, then 4 @ 8
    40,    // 4, then 2x5 @ 4
    48,    // 4, 4, then 3 @ 16
    56,    // 4, then 2x7 @ 4
    64,    // 4, then 4x4 @ 4
    100,   // 4, then 5x5 @ 4
    112,   // 4, 4, then 7 @ 16
    144,   // 4, 4, then 3x3 @ 16
    256,   // 8, then 4x8 @ 8
    512,   // 16, then 4x8 @ 16
    1024,  // 8, 8, then 4x4 @ 64
    4096,  // 16, 4x8, then 8 @ 512
    500,   // 20 (4x5, columns not whole vectors), then 5x5 @ 20
    1000,  // 40 (8x5), then 5x5 @ 40
    1536,  // 16, 4x8, then 3 @ 512
    2304,  // 16, 4x4, then 3x3 @ 256
};

// Long rows: sweeps shared out over the pool in several runs.
const int kLong[] = {1 << 16, 3 << 15, 5 << 14, 7 << 13, 1 << 19};

template <typename T>
struct Work {
  std::vector<T> s0, s1, z;
  explicit Work(int m) : s0(row_work_vals<T>(m)), s1(row_work_vals<T>(m)), z(2 * m) {}
};

// The separate sweeps.
template <typename T>
std::vector<std::complex<T>> rfft_separate(const std::vector<T>& x, int m) {
  Work<T> w(m);
  std::vector<std::complex<T>> y(m + 1);
  row_c2c<T>(x.data(), w.z.data(), m, row_plan<T>(m, false), false, T(1), w.s0.data(),
             w.s1.data());
  rfft_split<T>(w.z.data(), y.data(), m, twiddle_cache(2 * m).data(), split_tw<T>(2 * m), true);
  return y;
}

template <typename T>
std::vector<T> irfft_separate(const std::vector<std::complex<T>>& X, int m) {
  Work<T> w(m);
  std::vector<T> y(2 * m);
  irfft_merge<T>(X.data(), w.z.data(), m, split_tw<T>(2 * m));
  row_c2c<T>(w.z.data(), y.data(), m, row_plan<T>(m, true), true, static_cast<T>(1.0 / m),
             w.s0.data(), w.s1.data());
  return y;
}

// The ways a row's sweeps can run: serial, beside a fetch, pooled in 1, 2,
// 3 or 7 runs per sweep.
std::vector<RowRun> runs(const void* ahead, size_t bytes) {
  std::vector<RowRun> v{RowRun{}, RowRun::fetch(ahead, bytes)};
  for (int64_t jobs : {1, 2, 3, 7}) v.push_back(RowRun::pooled(jobs));
  return v;
}

std::string what(const RowRun& h) {
  return h.kind == RowRun::Serial ? "serial"
         : h.kind == RowRun::Fetch ? "fetch"
                                   : "pooled/" + std::to_string(h.jobs);
}

template <typename A, typename B>
bool same_bits(const std::vector<A>& a, const std::vector<B>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(A)) == 0;
}

// The fused forms of every RowRun (and streaming stores) against the
// separate sweeps; returns the fused rfft and irfft of the serial run.
template <typename T>
void check_bits(int m, std::vector<std::complex<T>>* spec, std::vector<T>* back) {
  const RowPlan<T>& pf = row_plan<T>(m, false);
  const RowPlan<T>& pi = row_plan<T>(m, true);
  ASSERT_TRUE(rfft_fused_ok(pf)) << m;
  const std::vector<T> x = random_normal<T>(2 * m, m);
  const std::vector<T> ahead = random_normal<T>(2 * m, m + 1);
  const auto want = rfft_separate(x, m);
  const auto* tw = twiddle_cache(2 * m).data();
  const SplitTw<T>& st = split_tw<T>(2 * m);
  Work<T> w(m);
  for (const RowRun& how : runs(ahead.data(), ahead.size() * sizeof(T)))
    for (bool nt : {false, true}) {
      std::vector<std::complex<T>> y(m + 1, std::complex<T>(-3, -3));
      rfft_row_fused<T>(x.data(), y.data(), m, pf, tw, st, how, nt, w.s0.data(), w.s1.data());
      EXPECT_TRUE(same_bits(y, want)) << "rfft m=" << m << " " << what(how) << " nt=" << nt;
    }
  if (spec) *spec = want;
  // The inverse of a spectrum with noise in the edge bins' imaginary parts.
  std::vector<std::complex<T>> X = want;
  X[0].imag(T(0.75));
  X[m].imag(T(-1.5));
  const auto iwant = irfft_separate(X, m);
  const std::vector<std::complex<T>> X0 = X;
  const T inv = static_cast<T>(1.0 / m);
  if (!irfft_fused_ok(pi, m)) {
    if (back) *back = iwant;
    return;
  }
  for (const RowRun& how : runs(ahead.data(), ahead.size() * sizeof(T))) {
    std::vector<T> y(2 * m, T(-3));
    irfft_row_fused<T>(X.data(), y.data(), m, pi, st, inv, how, w.s0.data(), w.s1.data());
    EXPECT_TRUE(same_bits(y, iwant)) << "irfft m=" << m << " " << what(how);
  }
  EXPECT_TRUE(same_bits(X, X0)) << "irfft modified its input, m=" << m;
  if (back) *back = iwant;
}

std::vector<cld> dft(const std::vector<cld>& x) {
  const size_t n = x.size();
  const long double tp = 6.283185307179586476925286766559L;
  std::vector<cld> w(n), y(n);
  for (size_t t = 0; t < n; ++t)
    w[t] = cld(std::cos(-tp * t / n), std::sin(-tp * t / n));
  for (size_t k = 0; k < n; ++k) {
    cld acc = 0;
    for (size_t j = 0, t = 0; j < n; ++j, t = (t + k) % n) acc += x[j] * w[t];
    y[k] = acc;
  }
  return y;
}

template <typename T>
double tol(int n) {
  return (sizeof(T) == 8 ? 2e-15 : 1.5e-7) * 4 * std::max(1.0, std::log2(double(n)));
}

template <typename T>
void check_against_dft(int m) {
  std::vector<std::complex<T>> y;
  std::vector<T> back;
  check_bits<T>(m, &y, &back);
  const int n = 2 * m;
  const std::vector<T> x = random_normal<T>(n, m);
  std::vector<cld> xr(x.begin(), x.end());
  const auto want = dft(xr);
  long double num = 0, den = 0;
  for (int k = 0; k <= m; ++k) {
    num += std::norm(cld(y[k].real(), y[k].imag()) - want[k]);
    den += std::norm(want[k]);
  }
  EXPECT_LT(std::sqrt(double(num / den)), tol<T>(n)) << "rfft m=" << m;
  // irfft of the spectrum (noise in its edge bins' imaginary parts): the row.
  double e = 0, d = 0;
  for (int i = 0; i < n; ++i) {
    e += std::pow(double(back[i]) - double(x[i]), 2);
    d += double(x[i]) * double(x[i]);
  }
  EXPECT_LT(std::sqrt(e / d), 2 * tol<T>(n)) << "irfft m=" << m;
}

}  // namespace

TEST(RealFused, TableCoversEveryLastStepKind) {
  std::set<std::pair<int, int>> last;  // (kind, radix product)
  std::set<int> first;
  for (int m : kShort) {
    const RowStep& s = row_plan<double>(m, false).steps.back();
    last.insert({s.kind, s.kind == RowStep::Fused ? s.r * s.r2 : s.r});
    first.insert(row_plan<double>(m, true).steps[0].r);
  }
  for (int r : {16, 32, 9, 25, 6, 10, 14})
    EXPECT_TRUE(last.count({RowStep::Fused, r})) << "fused last step " << r;
  for (int r : {3, 4, 5, 7, 8}) EXPECT_TRUE(last.count({RowStep::Single, r})) << "last pass " << r;
  EXPECT_EQ(first, (std::set<int>{4, 8, 16, 20, 40}));
}

TEST(RealFused, MatchesDirectDftAndSeparateSweeps) {
  for (int m : kShort) {
    check_against_dft<double>(m);
    check_against_dft<float>(m);
  }
}

TEST(RealFused, LongRowsSameBitsAsSeparateSweeps) {
  for (int m : kLong) {
    check_bits<double>(m, nullptr, nullptr);
    check_bits<float>(m, nullptr, nullptr);
  }
}

// Through rfft and irfft: a long row alone (passes shared over the pool when
// it has workers), the same row on the caller alone, and batches (long rows
// take the fused forms, short ones the separate sweeps).
template <typename T>
void check_route(int m, int64_t rows) {
  const int n = 2 * m, nb = m + 1;
  const std::vector<T> x = random_normal<T>(rows * n, m + 7);
  std::vector<std::complex<T>> y(rows * nb), ys(rows * nb);
  std::vector<T> back(rows * n), backs(rows * n);
  rfft<T>(x.data(), y.data(), rows, n);
  irfft<T>(y.data(), back.data(), rows, n);
  {
    SerialFFTGuard g;
    rfft<T>(x.data(), ys.data(), rows, n);
    irfft<T>(y.data(), backs.data(), rows, n);
  }
  EXPECT_TRUE(same_bits(y, ys)) << "rfft m=" << m << " rows=" << rows;
  EXPECT_TRUE(same_bits(back, backs)) << "irfft m=" << m << " rows=" << rows;
  for (int64_t r = 0; r < rows; ++r) {
    const std::vector<T> xr(x.begin() + r * n, x.begin() + (r + 1) * n);
    const auto want = rfft_separate(xr, m);
    EXPECT_EQ(std::memcmp(want.data(), y.data() + r * nb, nb * sizeof(want[0])), 0)
        << "rfft m=" << m << " row " << r;
    const std::vector<std::complex<T>> Xr(y.begin() + r * nb, y.begin() + (r + 1) * nb);
    const std::vector<T> iw = irfft_separate(Xr, m);
    EXPECT_EQ(std::memcmp(iw.data(), back.data() + r * n, n * sizeof(T)), 0)
        << "irfft m=" << m << " row " << r;
  }
}

TEST(RealFused, RoutesSameBitsAsSeparateSweeps) {
  // 1 << 18 to 1 << 20, 500000, 3 << 17: double rows in pieces
  // (row_decimated.h; the last two cut into them), alone and in a batch.
  for (int m : {1 << 18, 7 << 13, 1 << 19, 1 << 20, 500000}) {
    check_route<double>(m, 1);
    check_route<float>(m, 1);
  }
  check_route<double>(1 << 19, 3);
  check_route<double>(500000, 2);
  check_route<double>(3 << 17, 1);
  // Cut into 25 pieces of 32768 points: with 1 << 20 (32 of them), the
  // split's widest blocks.
  check_route<double>(819200, 1);
  for (int m : {1000, 4096, 1 << 18}) {
    check_route<double>(m, 3);
    check_route<float>(m, 3);
  }
}

namespace {

// Every split twiddle a row of n reals uses (bins 1 .. n/4, each read as
// lane c of the vector from the bin one past a multiple of VC, and alone)
// against exp(-2 pi i k / n) in long double.
template <typename T>
void check_split_twiddles(int n, bool derived) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const SplitTw<T>& st = split_tw<T>(n);
  ASSERT_EQ(st.shift > 0, derived) << n;
  const long double tp = 6.283185307179586476925286766559L;
  const double eps = sizeof(T) == 8 ? 5e-16 : 3e-7;
  double worst = 0;
  for (int k = 1; k <= n / 4; ++k) {
    const int k0 = 1 + (k - 1) / VC * VC;
    alignas(32) T c[2 * VC], s[2 * VC];
    const SplitW<T> w = split_w(st, k0);
    w.c.store(c);
    w.s.store(s);
    T one[2];
    split_w1(st, k, one);
    const long double th = -tp * k / n;
    const long double wc = std::cos(th), ws = std::sin(th);
    const int l = 2 * (k - k0);
    worst = std::max({worst, double(std::fabs(c[l] - wc)), double(std::fabs(s[l] - ws)),
                      double(std::fabs(c[l + 1] - wc)), double(std::fabs(s[l + 1] - ws)),
                      double(std::fabs(one[0] - wc)), double(std::fabs(one[1] - ws))});
  }
  EXPECT_LT(worst, eps) << "n=" << n;
}

// A long row through rfft and irfft against the complex engine (validated
// against direct DFTs in its own tests) on the same row as complex values.
template <typename T>
void check_against_c2c(int n) {
  const int nb = n / 2 + 1;
  const std::vector<T> x = random_normal<T>(n, n + 3);
  std::vector<std::complex<T>> y(nb), z(n);
  rfft<T>(x.data(), y.data(), 1, n);
  for (int i = 0; i < n; ++i) z[i] = std::complex<T>(x[i], T(0));
  fft_c2c<T>(z.data(), z.data(), 1, n, false);
  long double num = 0, den = 0;
  for (int k = 0; k < nb; ++k) {
    num += std::norm(std::complex<long double>(y[k] - z[k]));
    den += std::norm(std::complex<long double>(z[k]));
  }
  EXPECT_LT(std::sqrt(double(num / den)), tol<T>(n)) << "rfft n=" << n;
  // The spectrum's Hermitian extension back through both inverses.
  std::vector<T> back(n);
  irfft<T>(y.data(), back.data(), 1, n);
  for (int k = 1; k < n - nb + 1; ++k) z[nb - 1 + k] = std::conj(y[nb - 1 - k]);
  for (int k = 0; k < nb; ++k) z[k] = y[k];
  fft_c2c<T>(z.data(), z.data(), 1, n, true);
  double e = 0, d = 0;
  for (int i = 0; i < n; ++i) {
    e += std::pow(double(back[i]) - double(z[i].real()), 2);
    d += double(z[i].real()) * double(z[i].real());
  }
  EXPECT_LT(std::sqrt(e / d), tol<T>(n)) << "irfft n=" << n;
}

}  // namespace

// Long rows derive their split twiddles from two short tables; short rows
// keep one value per bin.
TEST(RealFused, SplitTwiddlesMatchTheirAngles) {
  for (int n : {1 << 20, 3 << 17, 5 << 16}) check_split_twiddles<double>(n, true);
  for (int n : {1 << 16, 3 << 14}) check_split_twiddles<double>(n, false);
  for (int n : {1 << 20, 3 << 18}) check_split_twiddles<float>(n, true);
  check_split_twiddles<float>(1 << 17, false);
}

TEST(RealFused, LongRowsMatchTheComplexEngine) {
  for (int n : {1 << 20, 3 << 17}) {
    check_against_c2c<double>(n);
    check_against_c2c<float>(n);
  }
}

namespace {

// The split of a random Z into an output that starts `off` bytes past a
// 64-byte boundary, whole or in the given parts, with guard values around
// the m + 1 bins.
template <typename T>
std::vector<std::complex<T>> split_at(const std::vector<T>& z, int m, size_t off,
                                      const std::vector<int64_t>& cuts) {
  const T guard = T(-7.25);
  const size_t nb = static_cast<size_t>(m) + 1, pad = 64 / sizeof(T);
  std::vector<T> buf(2 * nb + 3 * pad, guard);
  T* base = buf.data();
  while (reinterpret_cast<uintptr_t>(base) % 64 != 0) ++base;
  T* y = base + pad + off / sizeof(T);
  auto* yc = reinterpret_cast<std::complex<T>*>(y);
  const auto* tw = twiddle_cache(2 * m).data();
  const SplitTw<T>& st = split_tw<T>(2 * m);
  for (size_t i = 0; i + 1 < cuts.size(); ++i)
    rfft_split_part<T>(z.data(), yc, m, tw, st, cuts[i], cuts[i + 1], true);
  for (T* p = buf.data(); p < buf.data() + buf.size(); ++p)
    if (p < y || p >= y + 2 * nb) {
      EXPECT_EQ(*p, guard) << "m=" << m << " off=" << off;
    }
  return std::vector<std::complex<T>>(yc, yc + nb);
}

// X_k = (Z_k + conj Z_(m-k))/2 - i W^k (Z_k - conj Z_(m-k))/2, W = exp(-2 pi
// i / 2m), in long double.
template <typename T>
void check_split(int m) {
  const std::vector<T> z = random_normal<T>(2 * m, m + 11);
  const int64_t units = split_units<T>(m);
  std::vector<cld> want(m + 1);
  const long double tp = 6.283185307179586476925286766559L;
  auto Z = [&](int k) { return cld(z[2 * (k % m)], z[2 * (k % m) + 1]); };
  for (int k = 0; k <= m; ++k) {
    const cld a = Z(k), b = std::conj(Z(m - k));
    const cld w(std::cos(-tp * k / (2 * m)), std::sin(-tp * k / (2 * m)));
    want[k] = (a + b) / 2.0L - cld(0, 1) * w * (a - b) / 2.0L;
  }
  const auto ref = split_at<T>(z, m, 0, {0, units});
  long double num = 0, den = 0;
  for (int k = 0; k <= m; ++k) {
    num += std::norm(cld(ref[k].real(), ref[k].imag()) - want[k]);
    den += std::norm(want[k]);
  }
  EXPECT_LT(std::sqrt(double(num / den)), sizeof(T) == 8 ? 4e-16 : 2e-7) << "m=" << m;
  // Every offset a complex value can have against 32-byte vectors, whole and
  // in parts (a part may hold a single vector): the same bits.
  const std::vector<std::vector<int64_t>> parts = {
      {0, units}, {0, 1, units}, {0, units / 2, units / 2 + 1, units}, {0, units / 3, units}};
  for (size_t off = 0; off < 64; off += sizeof(std::complex<T>))
    for (const auto& cuts : parts) {
      if (!std::is_sorted(cuts.begin(), cuts.end())) continue;
      EXPECT_TRUE(same_bits(split_at<T>(z, m, off, cuts), ref))
          << "m=" << m << " off=" << off << " parts=" << cuts.size() - 1;
    }
}

}  // namespace

// The split's vector stores go out on 32-byte boundaries where the output's
// offset allows (joining bins of two vectors): every bin written once, the
// values of the formula, the same bits at every offset and in parts.
TEST(RealFused, SplitWritesEachBinOnceAtAnyOffset) {
  for (int m : {2, 4, 6, 16, 20, 64, 100, 1000, 1001, 1024, 4096}) {
    check_split<double>(m);
    check_split<float>(m);
  }
}

// A row whose last radix-8 pass derives its twiddles from W^j alone
// (RowPlan::powers_off): within the rounding of the separate sweeps (which
// read the full table), alone and in a batch, and back again.
TEST(RealFused, LastPassFromPowers) {
  const int m = 1 << 15, n = 2 * m, nb = m + 1;
  ASSERT_NE(row_plan<double>(m, false).powers_off, RowPlan<double>::kNoShift);
  EXPECT_EQ(row_plan<float>(m, false).powers_off, RowPlan<float>::kNoShift);
  for (int64_t rows : {1, 3}) {
    const std::vector<double> x = random_normal<double>(rows * n, m + 5);
    std::vector<std::complex<double>> y(rows * nb);
    std::vector<double> back(rows * n);
    rfft<double>(x.data(), y.data(), rows, n);
    irfft<double>(y.data(), back.data(), rows, n);
    for (int64_t r = 0; r < rows; ++r) {
      const std::vector<double> xr(x.begin() + r * n, x.begin() + (r + 1) * n);
      const auto want = rfft_separate(xr, m);
      double num = 0, den = 0, e = 0, d = 0;
      for (int k = 0; k < nb; ++k) {
        num += std::norm(y[r * nb + k] - want[k]);
        den += std::norm(want[k]);
      }
      for (int i = 0; i < n; ++i) {
        e += std::pow(back[r * n + i] - xr[i], 2);
        d += xr[i] * xr[i];
      }
      EXPECT_LT(std::sqrt(num / den), tol<double>(n)) << "rows=" << rows << " row " << r;
      EXPECT_LT(std::sqrt(e / d), 2 * tol<double>(n)) << "rows=" << rows << " row " << r;
    }
  }
}

// A lone row of 2^17 reals on an output on 32 bytes keeps its pieces there
// and runs their last step in place: the same bits as on an output 16 bytes
// off and as a row of a batch (both through the work area), on the pool and
// on the caller, and nothing written past its bins.
TEST(RealFused, PiecesInTheOutput) {
  const int m = 1 << 16, n = 2 * m, nb = m + 1;
  const double guard = -7.25;
  const std::vector<double> x = random_normal<double>(2 * n, m + 3);
  std::vector<std::complex<double>> batch(2 * nb);
  rfft<double>(x.data(), batch.data(), 2, n);
  const std::vector<std::complex<double>> want(batch.begin(), batch.begin() + nb);
  for (bool serial : {false, true}) {
    for (size_t off : {0, 1}) {
      std::vector<double, ScratchAlloc<double>> buf(2 * nb + 8, guard);
      auto* y = reinterpret_cast<std::complex<double>*>(buf.data() + 2 * off);
      if (serial) {
        SerialFFTGuard g;
        rfft<double>(x.data(), y, 1, n);
      } else {
        rfft<double>(x.data(), y, 1, n);
      }
      EXPECT_TRUE(same_bits(std::vector<std::complex<double>>(y, y + nb), want))
          << "offset " << 16 * off << " serial " << serial;
      for (size_t i = 2 * (off + nb); i < buf.size(); ++i) EXPECT_EQ(buf[i], guard) << i;
    }
  }
}

// Inverse rows whose pieces run nested (where the L2 cache is small): the
// merge writes their parts in groups (64 and 128 parts in groups of 32 in
// the routes above), here the 100 parts of a row cut in 25 pieces of 16384,
// in groups of 20.
TEST(RealFused, NestedInverseInGroupsOfParts) { check_route<double>(409600, 1); }
