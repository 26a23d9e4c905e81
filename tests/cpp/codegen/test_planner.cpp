// Radix schedules, Rader scratch, four-step splits, kernel shapes and the two
// STFT planners: the worked cases other code relies on, and the refusal of
// sizes that would hang or overflow.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/radix.h"
#include "codegen/spec.h"

using namespace orvane::codegen;

namespace {

// Each schedule multiplies back to n, for example 16*16*9*2 = 4608. Leftover is 1 when the small
// radices use n up; otherwise it is the product of the primes above 13 and stands as the last
// entry. 289 = 17*17 therefore stays one entry of 289 and is not split into two 17s.
TEST(Radix, ScheduleTables) {
  const struct {
    int n;
    std::vector<int> sched;
    int leftover;
  } cases[] = {{1, {}, 1},           {2, {2}, 1},         {16, {16}, 1},           {32, {8, 4}, 1},
               {256, {16, 16}, 1},   {1024, {16, 8, 8}, 1}, {2048, {16, 16, 8}, 1}, {4096, {16, 16, 16}, 1},
               {8192, {16, 8, 8, 8}, 1}, {4608, {16, 16, 9, 2}, 1}, {1000, {8, 5, 5, 5}, 1},
               {400, {16, 5, 5}, 1}, {17, {17}, 17},      {34, {2, 17}, 17},      {289, {289}, 289},
               {441, {9, 7, 7}, 1},  {8000, {16, 5, 5, 5, 4}, 1}};
  for (const auto& c : cases) {
    // Starting at -1, which no case expects, exposes a call that leaves the output argument
    // unwritten.
    int leftover = -1;
    EXPECT_EQ(factorize(c.n, leftover), c.sched) << c.n;
    EXPECT_EQ(leftover, c.leftover) << c.n;
  }
  // The first argument is an exponent of two: 0 means length 1, which needs no pass, and 4 means
  // 16, done in one pass.
  EXPECT_EQ(pow2_schedule(0, 4), std::vector<int>{});
  EXPECT_EQ(pow2_schedule(4, 4), std::vector<int>{16});
  int lo = 0;
  EXPECT_EQ(factorize_primes(2 * 3 * 5 * 7 * 7 * 11 * 13 * 17, lo), (std::vector<int>{7, 7, 5, 3, 2, 11, 13, 17}));
  // This prime is INT_MAX, so a search for divisors has to pass 46340, the last int whose square
  // still fits in 32 bits.
  EXPECT_EQ(factorize_primes(2147483647, lo), std::vector<int>{2147483647});
}

// A Rader prime is a prime above 13: 13 is too small, and 289 is large enough but composite. The
// same distinction makes rader_prime_of(289) return 0 and gives that length no scratch.
TEST(Radix, RaderPrimesAndScratch) {
  EXPECT_FALSE(is_rader_prime(13));
  EXPECT_TRUE(is_rader_prime(17));
  EXPECT_FALSE(is_rader_prime(289));
  EXPECT_TRUE(is_rader_prime(2147483647));
  EXPECT_EQ(rader_prime_of(34), 17);
  EXPECT_EQ(rader_prime_of(std::vector<int>{2, 17}), 17);
  EXPECT_EQ(rader_prime_of(289), 0);
  // Scratch is counted in complex elements, P + 1 for each of the n / P groups: 34 = 2*17 needs
  // 2*18 = 36, and 303 = 3*101 needs 3*102 = 306.
  const struct {
    int n, scratch;
  } cases[] = {{4096, 0}, {1000, 0}, {17, 18}, {34, 36}, {289, 0}, {3 * 101, 3 * 102}};
  for (const auto& c : cases) EXPECT_EQ(rader_scratch(c.n), c.scratch) << c.n;
  EXPECT_EQ(frame_shared(34, Dtype::F32), (34 + 36) * 8);
  EXPECT_EQ(frame_tpf(10), 32);
  EXPECT_EQ(frame_tpf(1000), 256);
}

// A split satisfies n1 * n2 = M with n1 <= n2, and 0, 0 means there is none. At 8 bytes per
// element, 2 * 10007 can only pair 2 with 10007, whose 80056 bytes exceed the cap of 49152. The 1
// << 30 case passes because a side of 32768 takes 524288 bytes in double, under 600000.
TEST(Radix, FourStepSplits) {
  const struct {
    int M;
    Dtype dt;
    int cap, n1, n2;
  } cases[] = {{3, Dtype::F32, 1, 0, 0},          {8192, Dtype::F64, 98304, 64, 128},
               {32768, Dtype::F32, 98304, 128, 256}, {8000, Dtype::F32, 49152, 80, 100},
               {4096, Dtype::F64, 98304, 0, 0},   {10007, Dtype::F32, 49152, 0, 0},
               {2 * 10007, Dtype::F32, 49152, 0, 0}, {1 << 30, Dtype::F64, 600000, 1 << 15, 1 << 15}};
  for (const auto& c : cases) {
    const auto split = four_step_split(c.M, c.dt, c.cap);
    EXPECT_EQ(split.first, c.n1) << c.M;
    EXPECT_EQ(split.second, c.n2) << c.M;
  }
}

// In these cases the thread count is n / 8 rounded down and held to 256: 135 gives 16, 1000 gives
// 125, and 4096 would give 512 but stops at 256.
TEST(Radix, FftShapeDefaults) {
  const struct {
    int n, tpf, rpb;
  } cases[] = {{128, 16, 4}, {256, 32, 2}, {1000, 125, 1}, {4096, 256, 1}, {135, 16, 1}, {2048, 256, 1}};
  for (const auto& c : cases) {
    int tpf = 0, rpb = 0;
    fft_shape(c.n, tpf, rpb);
    EXPECT_EQ(tpf, c.tpf) << c.n;
    EXPECT_EQ(rpb, c.rpb) << c.n;
  }
}

// One planned Spec beside the values expected of it. The plan is computed while the table is being
// built, so an exception there ends the test before any case is compared.
struct PlanCase {
  const char* name;
  Spec s;
  Core core;
  int ept, tpf, fpb, bytes;
  bool use_lut, lut_global;
  int n1, n2;
};

// Zero for ept, fpb, core or cap leaves that choice to the planner. The frame count is fixed at
// 37, which is no multiple of the larger fpb values, so the block count has to round up.
Spec P(Dtype dt, int n_fft, int ept = 0, int fpb = 0, int core = 0, int cap = 0) {
  return plan(dt, n_fft, n_fft / 4, n_fft / 2, 10 * n_fft, 37, ept, fpb, OutMode::Power, 1e-10, 0, core, dt, cap);
}

// With M = n_fft / 2, a frame takes M + M/16 + 1 elements: 256 + 16 + 1 = 273 for f32_512, times 8
// frames and 8 bytes is 17472. f64_512 has a table that is not global, and its 41088 bytes are
// 8*273*16 plus 384*16 for that table. A requested core or ept is only a wish: F16 falls back from
// Warp, and an ept of 64 shrinks to 4 when M is 4.
TEST(Planner, WorkedPowerOfTwoCases) {
  const PlanCase cases[] = {
      {"f32_512", P(Dtype::F32, 512), Core::Warp, 8, 32, 8, 17472, false, false, 0, 0},
      {"f64_512", P(Dtype::F64, 512), Core::CooleyTukey, 8, 32, 8, 41088, true, false, 0, 0},
      {"f32_2048", P(Dtype::F32, 2048), Core::Ept16, 16, 64, 4, 4 * 8 * 1089, false, false, 0, 0},
      {"f32_16384", P(Dtype::F32, 16384), Core::Ept16, 16, 512, 1, 69640, false, false, 0, 0},
      {"f64_8192", P(Dtype::F64, 8192), Core::CooleyTukey, 8, 512, 1, 69648, true, true, 0, 0},
      {"f64_16384", P(Dtype::F64, 16384), Core::FourStep, 8, 1024, 1, 16 * 8705, true, true, 64, 128},
      {"f32_65536", P(Dtype::F32, 65536), Core::FourStep, 16, 2048, 1, 8 * 34817, false, false, 128, 256},
      {"f16_1024_warp_asked", P(Dtype::F16, 1024, 0, 0, 2), Core::CooleyTukey, 8, 64, 2, 2 * 4 * 545, false, false,
       0, 0},
      {"f32_512_ept16_asked", P(Dtype::F32, 512, 0, 0, 3), Core::Ept16, 16, 16, 4, 4 * 8 * 273, false, false, 0, 0},
      {"f32_8_ept_halved", P(Dtype::F32, 8, 64), Core::CooleyTukey, 4, 1, 8, 8 * 8 * 5, false, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.core, c.core);
    EXPECT_EQ(c.s.ept, c.ept);
    EXPECT_EQ(c.s.tpf, c.tpf);
    EXPECT_EQ(c.s.fpb, c.fpb);
    EXPECT_EQ(c.s.shared_bytes(), c.bytes);
    EXPECT_EQ(c.s.use_lut, c.use_lut);
    EXPECT_EQ(c.s.lut_global, c.lut_global);
    EXPECT_EQ(c.s.n1, c.n1);
    EXPECT_EQ(c.s.n2, c.n2);
    EXPECT_EQ(c.s.in_dtype, c.s.dtype);
  }
  const Spec s = P(Dtype::F32, 512);
  // Passes are exponents of two that sum to log2 of the half length: 8*8*4 = 256.
  EXPECT_EQ(s.passes(), (std::vector<int>{3, 3, 2}));
  EXPECT_EQ(s.grid_x(), 5);  // 37 frames, 8 per block
  EXPECT_EQ(s.block(), 256);
  EXPECT_EQ(s.nb(), 257);
  EXPECT_EQ(s.twn(), 384);
}

// An even n_fft is transformed at half its length, an odd one at full length with odd_frames set.
// Cases c and d differ only in the last argument: 8000 elements of 8 bytes are 64000, over the
// 49152 limit, so c is split, while 0 sets no limit and d stays Mixed.
TEST(Planner, WorkedMixedCases) {
  const Spec a = plan_mixed(Dtype::F32, 2000, 500, 1000, 8000, 17, OutMode::Complex, 0, Dtype::F32, 0);
  EXPECT_EQ(a.core, Core::Mixed);
  EXPECT_EQ(a.tpf, 224);
  EXPECT_EQ(a.fft_len(), 1000);
  const Spec b = plan_mixed(Dtype::F32, 441, 100, 220, 8000, 17, OutMode::Complex, 0, Dtype::F32, 0);
  EXPECT_TRUE(b.odd_frames);
  EXPECT_EQ(b.tpf, 256);
  EXPECT_EQ(b.grid_x(), 17);  // one frame per block
  const Spec c = plan_mixed(Dtype::F32, 16000, 4000, 8000, 80000, 17, OutMode::Complex, 0, Dtype::F32, 49152);
  EXPECT_EQ(c.core, Core::FourStep);
  EXPECT_EQ(c.n1, 80);
  EXPECT_EQ(c.n2, 100);
  const Spec d = plan_mixed(Dtype::F32, 16000, 4000, 8000, 80000, 17, OutMode::Complex, 0, Dtype::F32, 0);
  EXPECT_EQ(d.core, Core::Mixed);
  EXPECT_EQ(d.shared_bytes(), 64000);
  // An even length whose half has no fitting divisor pair: FourStep, no split.
  const Spec e = plan_mixed(Dtype::F32, 2 * 10007, 100, 0, 80000, 17, OutMode::Complex, 0, Dtype::F32, 49152);
  EXPECT_EQ(e.core, Core::FourStep);
  EXPECT_EQ(e.n1, 0);
  EXPECT_EQ(e.n2, 0);
}

// Only std::invalid_argument is caught, so another exception type escapes and fails the whole
// test. The message is compared in full as a string, which makes the wording part of the contract.
void expect_invalid(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << message;
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), message);
  }
}

// Zero is divisible by every factor, so a loop that divides while the remainder is zero would
// never end on it.
TEST(Planner, SizesThatWouldHangOrOverflowAreRefused) {
  int lo = 0;
  expect_invalid([&] { factorize(0, lo); }, "factorize: n must be at least 1, got 0");
  expect_invalid([&] { factorize(-8, lo); }, "factorize: n must be at least 1, got -8");
  expect_invalid([&] { factorize_primes(0, lo); }, "factorize_primes: n must be at least 1, got 0");
  // The message names factorize because rader_scratch relies on that function's check and has none
  // of its own in front of it.
  expect_invalid([] { rader_scratch(0); }, "factorize: n must be at least 1, got 0");
  // The inner lambda must capture by value: n_fft and hop are parameters of the outer call and are
  // gone by the time expect_invalid runs it.
  const auto pw = [](int n_fft, int hop) {
    return [=] { plan(Dtype::F32, n_fft, hop, 0, 100, 1, 0, 0, OutMode::Complex, 0, 0, 0, Dtype::F32, 0); };
  };
  const auto mx = [](int n_fft, int hop) {
    return [=] { plan_mixed(Dtype::F32, n_fft, hop, 0, 100, 1, OutMode::Complex, 0, Dtype::F32, 0); };
  };
  expect_invalid(pw(0, 1), "plan: n_fft must be at least 1, got 0");
  expect_invalid(pw(512, 0), "plan: hop must be at least 1, got 0");
  expect_invalid(pw(1 << 26, 1), "plan: n_fft must be below 67108864, got 67108864");
  expect_invalid(mx(-3, 1), "plan_mixed: n_fft must be at least 1, got -3");
  expect_invalid(mx(1000, -1), "plan_mixed: hop must be at least 1, got -1");
  expect_invalid(mx(INT_MAX, 1), "plan_mixed: n_fft must be below 67108864, got 2147483647");
  expect_invalid([] { checked_int(2147483648LL, "n_frames"); },
                 "n_frames must fit in 32 bits (at most 2147483647), got 2147483648");
  EXPECT_EQ(checked_int(2147483647LL, "n"), INT_MAX);
}

TEST(Planner, ProductsAreFormedIn64Bits) {
  // The largest prime length: a two-for-one row plus its Rader scratch in
  // double comes within 150 bytes of 2^31.
  const int n = (1 << 26) - 5;
  const Spec m = plan_mixed(Dtype::F64, n, 1, 0, n, 1, OutMode::Complex, 0, Dtype::F64, 0);
  // The prime n needs n elements for the row and n + 1 for the scratch, 2n + 1 in all. At 16 bytes
  // each that is 2147483504, which still fits in an int.
  EXPECT_EQ(m.shared_bytes64(), 16LL * (2LL * n + 1));
  EXPECT_EQ(m.shared_bytes(), 16LL * (2LL * n + 1));
  // A hand-filled plan beyond 32 bits reads as INT32_MAX, never wraps.
  Spec h;
  h.dtype = Dtype::F64;
  h.n_fft = 1 << 25;
  h.fpb = 8;
  h.tpf = 1024;
  h.n_frames = INT_MAX;
  // This is 128 * 17825793 = 2281701504 bytes, past INT_MAX, so only the 64-bit getter gives the
  // true size.
  EXPECT_EQ(h.shared_bytes64(), 16LL * 8 * ((1 << 24) + (1 << 20) + 1));
  EXPECT_EQ(h.shared_bytes(), INT_MAX);
  EXPECT_EQ(h.block(), 8192);
  // Rounding up adds fpb - 1 to the frame count, which overflows an int here; the 7LL keeps the
  // expected value itself in 64 bits.
  EXPECT_EQ(h.grid_x(), (INT_MAX + 7LL) / 8);
  const Spec big = plan_mixed(Dtype::F64, n, 1, 0, n, 1, OutMode::Complex, 0, Dtype::F64, 49152);
  EXPECT_EQ(big.core, Core::FourStep);
  // Overrides at the top of the int range plan at once and stay in range.
  const Spec o = plan(Dtype::F32, 1024, 256, 512, 4096, INT_MAX, 0, INT_MAX, OutMode::Complex, 0, INT_MAX, 1,
                      Dtype::F32, 0);
  // The huge fpb request drops to 1 beside a thread count of INT_MAX, so their product, the block
  // size, stays within an int.
  EXPECT_EQ(o.fpb, 1);
  EXPECT_EQ(o.tpf, INT_MAX);
  EXPECT_EQ(o.grid_x(), INT_MAX);
  // With the thread count left to the planner, the same fpb request ends at 16, more than the 10
  // frames given, so the frame count does not limit it.
  const Spec f = plan(Dtype::F32, 1024, 256, 512, 4096, 10, 0, INT_MAX, OutMode::Complex, 0, 0, 1, Dtype::F32, 0);
  EXPECT_EQ(f.fpb, 16);  // 1024 threads of 64
}

}  // namespace
