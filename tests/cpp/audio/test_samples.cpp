// Sample conversions, channel means and level measurement against direct
// per-element formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/level.h"
#include "audio/simd.h"

using namespace orvane::audio;

namespace {

// Values reach 1.5 in magnitude, beyond full scale, so code that clipped at 1 would fail the
// comparisons. The fixed seed repeats the same data on each run.
std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.5f, 1.5f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Plants both int16 extremes at the ends, since random draws may miss them. n must be at least 1,
// and at least 2 for both to survive.
std::vector<int16_t> random_s16(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  v[0] = -32768;
  v[n - 1] = 32767;
  return v;
}

}  // namespace

TEST(SampleConvert, S16ToF32IsExactScaling) {
  // Odd length so the vector body and the scalar tail both run.
  auto src = random_s16(1003, 1);
  std::vector<float> dst(src.size());
  s16_to_f32(src.data(), dst.data(), static_cast<int64_t>(src.size()));
  // Dividing by 32768, a power of two, is exact in float for every int16 value, so equality is
  // checked without a tolerance.
  for (size_t i = 0; i < src.size(); ++i) ASSERT_EQ(dst[i], src[i] / 32768.0f) << i;
  EXPECT_EQ(dst[0], -1.0f);
  EXPECT_EQ(dst.back(), 0.999969482421875f);
}

TEST(SampleConvert, ToS16InvertsS16ToF32) {
  // Every int16 value survives the trip through float.
  for (int v = -32768; v <= 32767; ++v) {
    // The loop counter is an int because an int16_t could never pass 32767 to end the loop.
    const int16_t x = static_cast<int16_t>(v);
    float f;
    s16_to_f32(&x, &f, 1);
    ASSERT_EQ(to_s16(f), x) << v;
  }
}

// Halves round away from zero: 2.5 steps give 3, where half-to-even would give 2. Full scale is
// lopsided, so 1.0 scales to 32768 and is clamped to 32767, while -1.0 fits as -32768. NaN becomes
// 0.
TEST(SampleConvert, ToS16RoundsAndClamps) {
  struct Case { float in; int16_t out; } cases[] = {
      {1.0f, 32767}, {-1.0f, -32768}, {-1.5f, -32768}, {2.0f, 32767},
      {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0}, {NAN, 0},
      {2.5f / 32768, 3}, {-2.5f / 32768, -3}, {1.49f / 32768, 1}, {-0.49f / 32768, 0}};
  for (auto c : cases) EXPECT_EQ(to_s16(c.in), c.out) << c.in;
}

TEST(SampleConvert, VectorF32ToS16EqualsToS16) {
  // Odd length: the vector body and the scalar tail both run.
  std::vector<float> x = {NAN, INFINITY, -INFINITY, 1.0f, -1.0f, 0.5f / 32768, -0.5f / 32768,
                          -0.49f / 32768, 32767.5f / 32768, -32768.5f / 32768, -0.0f};
  // The amplitude of 1.2 pushes the peaks into clamping. With the 11 special values in front, the
  // length is 1011.
  for (int i = 0; i < 1000; ++i) x.push_back(std::sin(0.37f * i) * 1.2f);
  std::vector<int16_t> y(x.size());
  f32_to_s16(x.data(), y.data(), static_cast<int64_t>(x.size()));
  // to_s16 is the reference here, so ties, infinities and NaN must come out the same from the
  // array version as from the single-sample one.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], to_s16(x[i])) << i << " " << x[i];
}

TEST(Downmix, EveryChannelCountMatchesTheMean) {
  const int64_t frames = 1001;
  for (int ch : {1, 2, 3, 5, 6, 8, 11}) {
    auto f = random_floats(static_cast<size_t>(frames * ch), 10 + ch);
    auto s = random_s16(static_cast<size_t>(frames * ch), 20 + ch);
    std::vector<float> of(frames), os(frames);
    downmix_frames(f.data(), ch, of.data(), frames);
    downmix_frames(s.data(), ch, os.data(), frames);
    for (int64_t i = 0; i < frames; ++i) {
      double ef = 0, es = 0;
      for (int c = 0; c < ch; ++c) {
        ef += f[i * ch + c];
        es += s[i * ch + c];
      }
      ef /= ch;
      // The int16 mean also includes the scaling to float, hence the divisor of 32768 times the
      // channel count.
      es /= 32768.0 * ch;
      // The reference is summed in double. The allowance grows with the channel count because each
      // further float addition may round: 8e-7 for stereo, 4.4e-6 for 11 channels.
      ASSERT_NEAR(of[i], ef, 4e-7 * ch) << "ch=" << ch << " i=" << i;
      ASSERT_NEAR(os[i], es, 4e-7 * ch) << "ch=" << ch << " i=" << i;
    }
  }
}

TEST(Downmix, StereoIsBitExactAndSmallCasesHold) {
  // Two-channel means are a single rounding: compare bit for bit.
  const int64_t frames = 517;
  auto f = random_floats(frames * 2, 3);
  auto s = random_s16(frames * 2, 4);
  std::vector<float> of(frames), os(frames);
  downmix2(f.data(), of.data(), frames);
  downmix2_i16(s.data(), os.data(), frames);
  for (int64_t i = 0; i < frames; ++i) {
    ASSERT_EQ(of[i], (f[2 * i] + f[2 * i + 1]) * 0.5f);
    // The sum of two int16 values needs at most 17 bits and is exact in float; 1/65536 combines
    // the 1/32768 scaling with the halving.
    ASSERT_EQ(os[i], (float(s[2 * i]) + float(s[2 * i + 1])) * (1.0f / 65536.0f));
  }
  int16_t pair[2] = {32767, -32768};
  float out = 0;
  downmix_frames(pair, 2, &out, 1);
  // 32767 - 32768 = -1, so the two extremes leave the smallest nonzero step instead of cancelling.
  EXPECT_EQ(out, -1.0f / 65536.0f);
  float three[3] = {1, 0, 0};
  downmix_frames(three, 3, &out, 1);
  EXPECT_EQ(out, 1.0f / 3.0f);
  float junk = 7;
  downmix_frames(three, 0, &junk, 1);
  // Zero channels must write silence, not leave the output untouched or divide by zero.
  EXPECT_EQ(junk, 0.0f);
}

TEST(Interleave, RoundTrips) {
  const int64_t frames = 37;
  auto l = random_floats(frames, 5), r = random_floats(frames, 6);
  std::vector<float> inter(frames * 2), l2(frames), r2(frames);
  interleave2(l.data(), r.data(), inter.data(), frames);
  for (int64_t i = 0; i < frames; ++i) {
    ASSERT_EQ(inter[2 * i], l[i]);
    ASSERT_EQ(inter[2 * i + 1], r[i]);
  }
  deinterleave2(inter.data(), l2.data(), r2.data(), frames);
  // Both directions only move samples, so the vectors must match exactly.
  EXPECT_EQ(l2, l);
  EXPECT_EQ(r2, r);
}

TEST(Level, MatchesDirectFormulaAcrossBlockBoundaries) {
  // Sizes around the 8192-sample block and the parallel threshold.
  for (int64_t n : {int64_t(1), int64_t(8191), int64_t(8192), int64_t(10000), int64_t(5000003)}) {
    auto v = random_floats(static_cast<size_t>(n), static_cast<unsigned>(n));
    // random_floats stays within 1.5, so this is the largest magnitude in the data. Being
    // negative, it is found only if the peak uses absolute values. For n = 1 it replaces the only
    // sample.
    v[static_cast<size_t>(n / 2)] = -1.75f;  // the peak, negative
    double peak = -1, rms = -1;
    measure_level(v.data(), n, &peak, &rms);
    double ss = 0, pk = 0;
    for (float x : v) {
      ss += double(x) * x;
      pk = std::max(pk, std::fabs(double(x)));
    }
    EXPECT_EQ(peak, pk) << n;
    // The tolerance is relative to the expected RMS, while the peak above must match exactly
    // because it is a single sample's magnitude.
    EXPECT_NEAR(rms, std::sqrt(ss / n), 1e-6 * std::sqrt(ss / n)) << n;
  }
  float two[2] = {3, -4};
  double peak, rms;
  measure_level(two, 2, &peak, &rms);
  EXPECT_EQ(peak, 4.0);
  // (9 + 16) / 2 = 12.5 is the mean square.
  EXPECT_DOUBLE_EQ(rms, std::sqrt(12.5));
  // An empty input must overwrite the earlier results with 0, not give NaN from 0 / 0.
  measure_level(two, 0, &peak, &rms);
  EXPECT_EQ(peak, 0.0);
  EXPECT_EQ(rms, 0.0);
}
