// How long rows treat their output: one that starts on a cache line serves
// as a work area, and the last step of a row stages its results and copies
// them out with aligned stores wherever the output starts.  Results must
// equal, bit for bit, those of the same call with an output on a line, and
// nothing past the output may be written.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/fft/real.h"
#include "cpu/fft/real_fused.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/twiddle.h"
#include "random_values.h"

using namespace orvane::cpu_engine;

namespace {

constexpr size_t kGuard = 4096;

// An output of `vals` values of T, `skew` bytes past a cache line, followed
// by guard bytes.
template <typename T>
struct Out {
  char* raw;
  T* p;
  Out(size_t vals, int skew) {
    raw = static_cast<char*>(std::aligned_alloc(64, (vals * sizeof(T) + kGuard + 128) / 64 * 64));
    p = reinterpret_cast<T*>(raw + skew);
    std::memset(p, 0x33, vals * sizeof(T));
    std::memset(p + vals, 0x5a, kGuard);
    this->vals = vals;
  }
  ~Out() { std::free(raw); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;
  size_t vals;
  bool guard_intact() const {
    const unsigned char* g = reinterpret_cast<const unsigned char*>(p + vals);
    for (size_t i = 0; i < kGuard; ++i)
      if (g[i] != 0x5a) return false;
    return true;
  }
  std::vector<T> values() const { return std::vector<T>(p, p + vals); }
};

template <typename T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// fn(out, how) runs one transform into out; an output on a line against
// outputs at every skew of whole values, serial and beside a fetch.
template <typename T, typename Fn>
void check(const char* what, int n, size_t out_vals, Fn&& fn) {
  const std::vector<T> ahead = random_normal<T>(4096, 1);
  for (const RowRun& how : {RowRun{}, RowRun::fetch(ahead.data(), ahead.size() * sizeof(T))}) {
    Out<T> on(out_vals, 0);
    fn(on.p, how);
    EXPECT_TRUE(on.guard_intact()) << what << " n=" << n << " wrote past its output";
    for (int skew = 2 * static_cast<int>(sizeof(T)); skew < 64; skew += 2 * sizeof(T)) {
      Out<T> off(out_vals, skew);
      fn(off.p, how);
      EXPECT_TRUE(same_bits(on.values(), off.values()))
          << what << " n=" << n << " skew=" << skew << " " << sizeof(T);
      EXPECT_TRUE(off.guard_intact()) << what << " n=" << n << " skew=" << skew
                                      << " wrote past its output";
    }
  }
}

template <typename T>
void check_c2c(int n, bool inverse) {
  const std::vector<T> x = random_normal<T>(2 * static_cast<size_t>(n), n + inverse);
  std::vector<T> s0(row_work_vals<T>(n)), s1(row_work_vals<T>(n));
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  check<T>(inverse ? "ifft" : "fft", n, 2 * static_cast<size_t>(n), [&](T* y, const RowRun& how) {
    row_c2c_fetch<T>(x.data(), y, n, pl, inverse, scale, s0.data(), s1.data(), how);
  });
}

template <typename T>
void check_real(int m) {
  const std::vector<T> x = random_normal<T>(2 * static_cast<size_t>(m), m);
  std::vector<T> s0(row_work_vals<T>(m)), s1(row_work_vals<T>(m));
  const RowPlan<T>& pf = row_plan<T>(m, false);
  const RowPlan<T>& pi = row_plan<T>(m, true);
  const auto* tw = twiddle_cache(2 * m).data();
  const SplitTw<T>& st = split_tw<T>(2 * m);
  ASSERT_TRUE(rfft_fused_ok(pf));
  ASSERT_TRUE(irfft_fused_ok(pi, m));
  check<T>("rfft", m, 2 * static_cast<size_t>(m) + 2, [&](T* y, const RowRun& how) {
    rfft_row_fused<T>(x.data(), reinterpret_cast<std::complex<T>*>(y), m, pf, tw, st, how,
                      false, s0.data(), s1.data());
  });
  const std::vector<T> X = random_normal<T>(2 * static_cast<size_t>(m) + 2, m + 1);
  const std::vector<T> X0 = X;
  check<T>("irfft", m, 2 * static_cast<size_t>(m), [&](T* y, const RowRun& how) {
    irfft_row_fused<T>(reinterpret_cast<const std::complex<T>*>(X.data()), y, m, pi, st,
                       static_cast<T>(1.0 / m), how, s0.data(), s1.data());
  });
  EXPECT_TRUE(same_bits(X, X0)) << "irfft modified its input, m=" << m;
}

}  // namespace

// Plans of an even and an odd number of steps (the output stands in for one
// work area or the other; for an odd count the inverse real row's merge
// writes straight into the output), padded and plain layouts, last steps of
// 16 and 32 points; 2^17 and 2^18 only stage.
TEST(LongRowOutputs, ComplexRowsSameBits) {
  for (int n : {1 << 19, 1 << 20, 3 << 18, 1 << 18})
    for (bool inv : {false, true}) check_c2c<double>(n, inv);
  for (int n : {1 << 20, 1 << 17}) check_c2c<float>(n, true);
}

TEST(LongRowOutputs, RealRowsSameBits) {
  for (int m : {1 << 19, 1 << 20}) check_real<double>(m);
  check_real<float>(1 << 20);
}
