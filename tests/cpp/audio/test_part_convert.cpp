// Parts of another layout brought to a stream's: the length a part converts
// to against what soxr delivers, a part pushed in uneven pieces against the
// one-shot resampling of it, and the channel rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "audio/decode/part_convert.h"
#include "audio/resample_util.h"

using orvane::audio::oneshot_soxr_f32;
using orvane::audio::PartConvert;
using orvane::audio::soxr_recipe_for;

namespace {

// Interleaved test signal. The phase grows with i squared, so the pitch rises along the part, and
// channel c runs at c + 1 times the pace of channel 0, which makes swapped or wrongly mixed
// channels show.
std::vector<float> chirp(int64_t frames, int channels) {
  std::vector<float> x(static_cast<size_t>(frames) * channels);
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      x[i * channels + c] = 0.3f * std::sin(0.001 * (c + 1) * i * (1 + i * 1e-5));
  return x;
}

// The whole part through PartConvert, pushed in pieces of `piece` frames.
std::vector<float> through(const std::vector<float>& x, int rate, int channels, int to_rate,
                           int to_channels, int64_t piece) {
  PartConvert pc(to_rate, to_channels);
  std::vector<float> out;
  const int64_t n = static_cast<int64_t>(x.size()) / channels;
  // Each piece carries the same part number, 1, so the pieces count as one part; the last one may
  // be shorter.
  for (int64_t i = 0; i < n; i += piece)
    pc.push(x.data() + i * channels, std::min(piece, n - i), rate, channels, 1, out);
  // The lengths compared below are those of whole parts, so the output counts only once the part
  // has been ended.
  pc.finish(out);
  return out;
}

// The reference: one call over all of x. The buffer has 8 frames of slack over the truncated
// length (3 frames at 44100 to 22050 give 1 + 8), then shrinks to the frames delivered.
std::vector<float> oneshot(const std::vector<float>& x, int rate, int to_rate, int channels) {
  const uint64_t n = x.size() / channels;
  std::vector<float> y((n * to_rate / rate + 8) * channels);
  const uint64_t got = oneshot_soxr_f32(x.data(), n, y.data(), y.size() / channels, rate,
                                        to_rate, channels, soxr_recipe_for("soxr_hq"));
  y.resize(got * channels);
  return y;
}

}  // namespace

TEST(PartConvert, LengthIsWhatSoxrDelivers) {
  const int rates[][2] = {{48000, 16000}, {16000, 48000}, {44100, 48000}, {48000, 44100},
                          {44100, 22050}, {8000, 44100}, {32000, 44100}};
  for (const auto& r : rates) {
    // These counts are all odd, so 44100 to 22050 lands on a half frame each time.
    for (int64_t n : {1, 3, 5, 101, 4095, 48001, 99999}) {
      SCOPED_TRACE(std::to_string(r[0]) + " -> " + std::to_string(r[1]) + ", " +
                   std::to_string(n));
      const auto x = chirp(n, 1);
      EXPECT_EQ(static_cast<int64_t>(oneshot(x, r[0], r[1], 1).size()),
                PartConvert::converted_frames(n, r[0], r[1]));
    }
  }
  EXPECT_EQ(PartConvert::converted_frames(3, 44100, 22050), 2);  // 1.5 rounds up
  EXPECT_EQ(PartConvert::converted_frames(777, 44100, 44100), 777);
  // 2^52 * 4096 is 2^64, past int64_t: the length saturates instead of wrapping.
  EXPECT_EQ(PartConvert::converted_frames(int64_t{1} << 52, 1, 4096), INT64_MAX);
}

TEST(PartConvert, PiecesResampleAsTheWholePart) {
  struct Case {
    int rate, channels, to_rate, to_channels;
  };
  const Case cases[] = {{48000, 2, 16000, 2}, {16000, 1, 48000, 1}, {22050, 2, 44100, 1},
                        {48000, 2, 44100, 2}, {44100, 2, 22050, 1},
                        {44100, 1, 32000, 2}, {48000, 2, 48000, 1}, {44100, 1, 44100, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "@" + std::to_string(c.rate) + " -> " +
                 std::to_string(c.to_channels) + "@" + std::to_string(c.to_rate));
    const int64_t n = 30011;
    const auto x = chirp(n, c.channels);
    // The channel rule by hand: the mean, or the one channel copied.
    std::vector<float> mixed(n);
    for (int64_t i = 0; i < n; ++i) {
      float s = 0;
      for (int k = 0; k < c.channels; ++k) s += x[i * c.channels + k];
      // Enough for one or two source channels, which is what the cases have.
      mixed[i] = c.channels == 2 ? s * 0.5f : s;
    }
    // Channels resampled: all of them where the layouts agree, else one, mixed down before the
    // resampling and copied out after it.
    const int k = c.channels == c.to_channels ? c.channels : 1;
    const std::vector<float>& src = k == 1 ? mixed : x;
    std::vector<float> ref = c.rate == c.to_rate ? src : oneshot(src, c.rate, c.to_rate, k);
    if (k != c.to_channels) {
      std::vector<float> spread;
      for (float v : ref) spread.insert(spread.end(), c.to_channels, v);
      ref = spread;
    }
    ASSERT_EQ(static_cast<int64_t>(ref.size()),
              PartConvert::converted_frames(n, c.rate, c.to_rate) * c.to_channels);
    // 30011 is a multiple of neither size: the last pieces hold 315 and 1332 frames.
    for (int64_t piece : {int64_t{1024}, int64_t{4097}, n}) {
      const auto y = through(x, c.rate, c.channels, c.to_rate, c.to_channels, piece);
      ASSERT_EQ(y.size(), ref.size()) << piece;
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], 1e-6) << piece << " " << i;
    }
  }
}

TEST(PartConvert, ANewPartEndsTheOneBefore) {
  // Two parts of the same layout convert each alone; a part in the stream's
  // own layout passes as it is once the one before has ended.
  const auto a = chirp(5001, 1), b = chirp(7003, 1), c = chirp(999, 2);
  PartConvert pc(48000, 2);
  EXPECT_TRUE(pc.passes(48000, 2));
  EXPECT_FALSE(pc.passes(16000, 1));
  std::vector<float> out;
  pc.push(a.data(), 5001, 16000, 1, 1, out);
  // The first part is still open, so even frames in the stream's own layout may not bypass the
  // converter yet.
  EXPECT_FALSE(pc.passes(48000, 2));
  // Same rate and channels as before: only the part number, 2, marks the boundary.
  pc.push(b.data(), 7003, 16000, 1, 2, out);
  pc.push(c.data(), 999, 48000, 2, 3, out);
  EXPECT_TRUE(pc.passes(48000, 2));
  pc.finish(out);
  const auto whole = [](const std::vector<float>& x) {
    // 1 << 20 frames exceeds either part, so each goes in as a single push, as above; that is why
    // the samples can be compared exactly.
    return through(x, 16000, 1, 48000, 2, 1 << 20);
  };
  std::vector<float> ref = whole(a);
  const auto rb = whole(b);
  ref.insert(ref.end(), rb.begin(), rb.end());
  ref.insert(ref.end(), c.begin(), c.end());
  // 16000 to 48000 triples the frames: (15003 + 21009 + 999) * 2 = 74022 samples.
  ASSERT_EQ(out.size(), ref.size());
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], ref[i]) << i;
}

TEST(PartConvert, ChangesWithoutARuleFail) {
  // check takes channels before rate, unlike the constructor and passes. Differing channel counts
  // need a single channel on one side.
  EXPECT_NO_THROW(PartConvert::check(6, 48000, 1, 44100));
  EXPECT_NO_THROW(PartConvert::check(1, 48000, 6, 44100));
  EXPECT_THROW(PartConvert::check(6, 48000, 2, 48000), std::runtime_error);
  EXPECT_THROW(PartConvert::check(2, 48000, 3, 48000), std::runtime_error);
  EXPECT_THROW(PartConvert::check(0, 48000, 2, 48000), std::runtime_error);
  EXPECT_THROW(PartConvert::check(2, 0, 2, 48000), std::runtime_error);
  // std::invalid_argument is no std::runtime_error, so a handler for the latter does not catch
  // this one.
  EXPECT_THROW(PartConvert::check(2, 1, 2, 48000), std::invalid_argument);  // ratio
  PartConvert pc(48000, 2);
  std::vector<float> out;
  const auto x = chirp(10, 6);
  // push applies the channel rule too, and throws before anything reaches out.
  EXPECT_THROW(pc.push(x.data(), 10, 48000, 6, -1, out), std::runtime_error);
  EXPECT_TRUE(out.empty());
}
