// BS.1770 K-weighting and gating against published coefficients and tones of
// known loudness.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "audio/loudness.h"

using namespace orvane::audio;

namespace {

// `channels` rows of `frames` samples; `amp[c]` is the 997 Hz amplitude of row c.
std::vector<float> tone(int sr, int64_t frames, const std::vector<double>& amp,
                        double freq = 997.0) {
  std::vector<float> v(amp.size() * frames);
  for (size_t c = 0; c < amp.size(); ++c)
    for (int64_t i = 0; i < frames; ++i)
      v[c * frames + i] = float(amp[c] * std::sin(2 * M_PI * freq * i / sr));
  return v;
}

double lufs(const std::vector<float>& v, int ch, int sr) {
  return integrated_lufs(v.data(), int64_t(v.size()) / ch, ch, sr);
}

}  // namespace

TEST(KWeighting, MatchesThePublished48kCoefficients) {
  Biquad s = k_weight_shelf(48000), h = k_weight_highpass(48000);
  EXPECT_NEAR(s.b0, 1.53512485958697, 1e-9);
  EXPECT_NEAR(s.b1, -2.69169618940638, 1e-9);
  EXPECT_NEAR(s.b2, 1.19839281085285, 1e-9);
  EXPECT_NEAR(s.a1, -1.69065929318241, 1e-9);
  EXPECT_NEAR(s.a2, 0.73248077421585, 1e-9);
  EXPECT_EQ(h.b0, 1.0);
  EXPECT_EQ(h.b1, -2.0);
  EXPECT_EQ(h.b2, 1.0);
  EXPECT_NEAR(h.a1, -1.99004745483398, 1e-9);
  EXPECT_NEAR(h.a2, 0.99007225036621, 1e-9);
}

TEST(KWeighting, BiquadIsTheDifferenceEquation) {
  Biquad f = k_weight_shelf(44100);
  std::vector<double> x(300);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.37 * i) + (i == 5 ? 3.0 : 0.0);
  std::vector<double> y = x;
  biquad_inplace(y, f);
  for (size_t n = 0; n < x.size(); ++n) {
    auto X = [&](long k) { return k < 0 ? 0.0 : x[size_t(k)]; };
    auto Y = [&](long k) { return k < 0 ? 0.0 : y[size_t(k)]; };
    long k = long(n);
    double e = f.b0 * X(k) + f.b1 * X(k - 1) + f.b2 * X(k - 2) - f.a1 * Y(k - 1) - f.a2 * Y(k - 2);
    ASSERT_NEAR(y[n], e, 1e-12) << n;
  }
}

TEST(Segments, HopAndWeights) {
  EXPECT_EQ(segment_hop(48000), 4800);
  EXPECT_EQ(segment_hop(44100), 4410);
  EXPECT_EQ(segment_hop(22050), 2205);
  EXPECT_EQ(segment_hop(11025), 1103);
  EXPECT_EQ(channel_weights(5), (std::vector<double>{1, 1, 1, 1.41, 1.41}));
  EXPECT_EQ(channel_weights(6), (std::vector<double>{1, 1, 1, 0, 1.41, 1.41}));
  EXPECT_EQ(channel_weights(4), (std::vector<double>(4, 1.0)));
  // Segment sums: the energy of the filtered signal over each whole 100 ms.
  auto v = tone(8000, 8000 * 2 + 123, {0.5});
  KSegments ks = k_segments(v.data(), 8000 * 2 + 123, 1, 8000);
  EXPECT_EQ(ks.hop, 800);
  EXPECT_EQ(ks.n_segs, 20);
  std::vector<double> y(v.begin(), v.end());
  biquad_inplace(y, k_weight_shelf(8000));
  biquad_inplace(y, k_weight_highpass(8000));
  for (int64_t k = 0; k < ks.n_segs; ++k) {
    double e = 0;
    for (int64_t i = k * 800; i < (k + 1) * 800; ++i) e += y[size_t(i)] * y[size_t(i)];
    ASSERT_NEAR(ks.seg[0][size_t(k)], e, 1e-9 * e) << k;
  }
}

TEST(Loudness, TonesOfKnownLevel) {
  const int sr = 48000;
  const int64_t n = sr * 3;
  // A full-scale 997 Hz sine per channel is -3.01 LUFS; K-weighting is
  // within a few hundredths of a dB of unity there.
  EXPECT_NEAR(lufs(tone(sr, n, {1.0}), 1, sr), -3.01, 0.02);
  EXPECT_NEAR(lufs(tone(sr, n, {1.0, 1.0}), 2, sr), 0.0, 0.02);
  EXPECT_NEAR(lufs(tone(sr, n, {0.1}), 1, sr), -23.01, 0.02);
  // Surround weights: channel 4 of six counts 1.41 (+1.49 dB), the LFE slot not at all.
  EXPECT_NEAR(lufs(tone(sr, n, {0, 0, 0, 0, 1, 0}), 6, sr), -3.01 + 10 * std::log10(1.41), 0.02);
  EXPECT_NEAR(lufs(tone(sr, n, {0, 0, 0, 1, 0}), 5, sr), -3.01 + 10 * std::log10(1.41), 0.02);
  EXPECT_EQ(lufs(tone(sr, n, {0, 0, 0, 1, 0, 0}), 6, sr), -std::numeric_limits<double>::infinity());
}

TEST(Loudness, GatesDropQuietBlocks) {
  const int sr = 48000;
  const double ninf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(lufs(std::vector<float>(sr, 0.0f), 1, sr), ninf);
  // Audible but below the -70 LUFS absolute gate everywhere.
  EXPECT_EQ(lufs(tone(sr, sr * 2, {1e-4}), 1, sr), ninf);
  // 2 s of a -23 LUFS tone then 8 s of a tone 30 dB lower.  Blocks wholly in
  // the quiet part are under the relative gate; the 17 loud blocks and the 3
  // straddling the step (3/4, 2/4, 1/4 loud) pass, so the mean power is
  // 18.5/20 of the loud part's.
  auto loud = tone(sr, sr * 2, {0.1});
  auto quiet = tone(sr, sr * 8, {0.1 / std::pow(10.0, 1.5)});
  std::vector<float> both = loud;
  both.insert(both.end(), quiet.begin(), quiet.end());
  EXPECT_NEAR(lufs(both, 1, sr), lufs(loud, 1, sr) + 10 * std::log10(18.5 / 20), 0.005);
}

TEST(Loudness, RefusesShortInputAndBadRates) {
  std::vector<float> v(48000 * 3, 0.1f);
  auto msg = [&](auto fn) {
    try {
      fn();
    } catch (const std::runtime_error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(msg([&] { integrated_lufs(v.data(), 19199, 1, 48000); }),
            "orvane: loudness needs at least 400 ms of audio (BS.1770 block size)");
  EXPECT_NO_THROW(integrated_lufs(v.data(), 19200, 1, 48000));
  EXPECT_EQ(msg([&] { integrated_lufs(v.data(), 19200, 1, 0); }),
            "orvane: loudness needs a valid samplerate");
  EXPECT_EQ(msg([&] { loudness_range(v.data(), 143999, 1, 48000); }),
            "orvane: loudness_range needs at least 3 s of audio (short-term block size)");
  EXPECT_EQ(msg([&] { loudness_range(v.data(), 144000, 1, -5); }),
            "orvane: loudness_range needs a valid samplerate");
}

TEST(LoudnessRange, SteadyToneAndTwoLevels) {
  const int sr = 16000;
  EXPECT_NEAR(loudness_range(tone(sr, sr * 10, {0.3}).data(), sr * 10, 1, sr), 0.0, 0.01);
  // Exactly one short-term block.
  EXPECT_EQ(loudness_range(tone(sr, sr * 3, {0.3}).data(), sr * 3, 1, sr), 0.0);
  std::vector<float> silent(size_t(sr) * 4, 0.0f);
  EXPECT_EQ(loudness_range(silent.data(), sr * 4, 1, sr), 0.0);
  // 20 s at one level then 20 s 10 dB lower: short-term values sit at two
  // levels, so the 10th..95th percentile spread is the 10 dB step.
  auto a = tone(sr, sr * 20, {0.3});
  auto b = tone(sr, sr * 20, {0.3 / std::sqrt(10.0)});
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_NEAR(loudness_range(a.data(), sr * 40, 1, sr), 10.0, 0.05);
}

TEST(Segments, SideBySideRunsEqualOneSerialPass) {
  // Lengths that leave a serial tail and a partial last segment, at rates
  // whose hop is not a multiple of the 8-sample vector block.
  std::mt19937 rng(7);
  std::normal_distribution<float> d(0.0f, 0.3f);
  for (int sr : {8000, 11025, 44100, 48000, 96000}) {
    const int64_t hop = segment_hop(sr);
    for (int64_t n_segs : {int64_t(31), int64_t(32), int64_t(77), int64_t(203)}) {
      const int64_t frames = n_segs * hop + 17;
      std::vector<float> x(static_cast<size_t>(frames));
      for (float& v : x) v = d(rng);
      const Biquad s = k_weight_shelf(sr), h = k_weight_highpass(sr);
      std::vector<double> fast(static_cast<size_t>(n_segs)), slow(static_cast<size_t>(n_segs));
      double state[4] = {0, 0, 0, 0};
      detail::filter_segments(x.data(), s, h, hop, n_segs, fast.data());
      detail::filter_segments_serial(x.data(), s, h, hop, n_segs, slow.data(), state);
      for (int64_t k = 0; k < n_segs; ++k)
        ASSERT_NEAR(fast[size_t(k)], slow[size_t(k)], 1e-10 * slow[size_t(k)])
            << "sr=" << sr << " segs=" << n_segs << " k=" << k;
    }
  }
}
