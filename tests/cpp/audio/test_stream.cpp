// AudioStream (block reads, downmix, streaming resampling, seeking) and
// QueueReader (producer thread, bounded queue, failures) over synthetic
// readers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "audio_test_util.h"
#include "audio/queue_reader.h"
#include "audio/resample_util.h"
#include "audio/stream.h"

using namespace audio_test;
using namespace orvane::audio;

namespace {

float sample_at(int64_t frame, int c) {
  return static_cast<float>(0.5 * std::sin(0.013 * frame + 0.7 * c) + 0.01 * c);
}

// `total` frames of a known signal; optionally seekable, optionally failing
// with std::range_error once `fail_at` frames have been delivered.
class FakeReader : public NativeReader {
 public:
  FakeReader(int ch, int sr, int64_t frames, bool seekable = true, int64_t fail_at = -1,
             bool report_total = true)
      : frames_(frames), seekable_(seekable), fail_at_(fail_at) {
    channels = ch;
    samplerate = sr;
    total = report_total ? frames : -1;
  }
  int64_t read(float* out, int64_t frames) override {
    ++reads;
    if (fail_at_ >= 0 && pos_ >= fail_at_) throw std::range_error("fake decode failure");
    int64_t n = std::max<int64_t>(0, std::min(frames, frames_ - pos_));
    for (int64_t i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) out[i * channels + c] = sample_at(pos_ + i, c);
    pos_ += n;
    return n;
  }
  bool seek(int64_t frame) override {
    if (!seekable_ || frame > frames_) return false;
    pos_ = frame;
    last_seek = frame;
    return true;
  }
  std::atomic<int> reads{0};
  int64_t last_seek = -1;

 private:
  int64_t frames_, pos_ = 0;
  bool seekable_;
  int64_t fail_at_;
};

std::vector<float> expected(int ch, int64_t first, int64_t frames, bool mono) {
  std::vector<float> v;
  for (int64_t i = first; i < first + frames; ++i) {
    if (mono) {
      float s = 0;
      for (int c = 0; c < ch; ++c) s += sample_at(i, c);
      v.push_back(ch == 2 ? s * 0.5f : s * (1.0f / ch));
    } else {
      for (int c = 0; c < ch; ++c) v.push_back(sample_at(i, c));
    }
  }
  return v;
}

// Reads the stream to its end in blocks of `block` frames.
std::vector<float> drain(AudioStream& s, int64_t block) {
  std::vector<float> all, buf(static_cast<size_t>(block * s.out_channels()));
  for (;;) {
    int64_t n = s.read(buf.data(), block);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, block);
    all.insert(all.end(), buf.begin(), buf.begin() + n * s.out_channels());
    if (n < block) {
      EXPECT_EQ(s.read(buf.data(), block), 0);  // stays at the end
      return all;
    }
  }
}

}  // namespace

TEST(AudioStream, BlocksOfAnySizeJoinToTheWholeSignal) {
  const int64_t frames = 70001;
  for (int ch : {1, 2, 3}) {
    for (bool mono : {false, true}) {
      auto want = expected(ch, 0, frames, mono);
      for (int64_t block : {1, 999, 8192, 65536, 200000}) {
        AudioStream s(std::make_unique<FakeReader>(ch, 44100, frames), 0, mono, 4);
        EXPECT_EQ(s.out_channels(), mono ? 1 : ch);
        EXPECT_EQ(s.out_samplerate(), 44100);
        EXPECT_EQ(s.out_length(), frames);
        ASSERT_EQ(drain(s, block), want) << "ch=" << ch << " mono=" << mono << " block=" << block;
      }
    }
  }
}

TEST(AudioStream, ResampledBlocksEqualTheOneShotConversion) {
  const int64_t frames = 44100 + 333;
  for (int out_sr : {22050, 48000}) {
    for (bool mono : {false, true}) {
      const int ch = 2;
      auto src = expected(ch, 0, frames, mono);
      const int och = mono ? 1 : ch;
      std::vector<float> ref(static_cast<size_t>((frames * out_sr / 44100 + 100) * och));
      uint64_t nref = oneshot_soxr_f32(src.data(), frames, ref.data(), ref.size() / och, 44100,
                                       out_sr, och, 4);
      ref.resize(nref * och);
      for (int64_t block : {1000, 8192, 30000, 100000}) {
        AudioStream s(std::make_unique<FakeReader>(ch, 44100, frames), out_sr, mono, 4);
        EXPECT_EQ(s.out_samplerate(), out_sr);
        // What the conversion delivers (22,216.5 rounds up to 22,217).
        EXPECT_EQ(s.out_length(), static_cast<int64_t>(nref));
        auto got = drain(s, block);
        ASSERT_EQ(got.size(), ref.size()) << out_sr << " block=" << block;
        for (size_t i = 0; i < got.size(); ++i)
          ASSERT_NEAR(got[i], ref[i], 1e-5) << out_sr << " block=" << block << " i=" << i;
      }
    }
  }
}

TEST(AudioStream, SeekRestartsAtTheRightFrame) {
  const int64_t frames = 50000;
  AudioStream s(std::make_unique<FakeReader>(2, 44100, frames), 0, false, 4);
  std::vector<float> buf(2 * 1000);
  EXPECT_EQ(s.read(buf.data(), 0), 0);
  EXPECT_EQ(s.read(buf.data(), -5), 0);
  ASSERT_TRUE(s.seek(12345));
  ASSERT_EQ(s.read(buf.data(), 1000), 1000);
  EXPECT_EQ(buf, expected(2, 12345, 1000, false));
  EXPECT_FALSE(s.seek(-1));
  ASSERT_EQ(s.read(buf.data(), 1000), 1000);  // a failed seek changes nothing
  EXPECT_EQ(buf, expected(2, 13345, 1000, false));
  drain(s, 4096);
  ASSERT_TRUE(s.seek(0));
  EXPECT_EQ(drain(s, 4096), expected(2, 0, frames, false));

  // A reader that cannot seek: false, and reading goes on where it was.
  AudioStream ns(std::make_unique<FakeReader>(1, 44100, frames, false), 0, false, 4);
  ASSERT_EQ(ns.read(buf.data(), 10), 10);
  EXPECT_FALSE(ns.seek(0));
  ASSERT_EQ(ns.read(buf.data(), 10), 10);
  EXPECT_EQ(std::vector<float>(buf.begin(), buf.begin() + 10), expected(1, 10, 10, false));
}

TEST(AudioStream, ResampledSeekMapsToNativeFramesAndRestarts) {
  auto* raw = new FakeReader(1, 44100, 44100);
  AudioStream s(std::unique_ptr<NativeReader>(raw), 22050, false, 4);
  EXPECT_EQ(s.out_length(), 22050);
  auto whole = drain(s, 5000);
  ASSERT_TRUE(s.seek(1000));
  EXPECT_EQ(raw->last_seek, 2000);
  ASSERT_TRUE(s.seek(0));
  EXPECT_EQ(drain(s, 7000), whole);  // fresh resampler state after a seek
  // 1 * 44100 / 48000 + 0.5 truncates to 1.
  auto* up = new FakeReader(1, 44100, 1000);
  AudioStream u(std::unique_ptr<NativeReader>(up), 48000, false, 4);
  ASSERT_TRUE(u.seek(1));
  EXPECT_EQ(up->last_seek, 1);
  // Past the end of a stream of known length a seek lands at its end.
  ASSERT_TRUE(u.seek(INT64_MAX));
  EXPECT_EQ(up->last_seek, 1000);
  // A frame whose native position does not fit in 64 bits is refused, and
  // the reader is not asked.
  auto* down = new FakeReader(1, 48000, 1000);
  AudioStream d(std::unique_ptr<NativeReader>(down), 44100, false, 4);
  EXPECT_FALSE(d.seek(INT64_MAX));
  EXPECT_EQ(down->last_seek, -1);
}

TEST(AudioStream, LengthsAndRefusals) {
  AudioStream unknown(std::make_unique<FakeReader>(2, 44100, 10, true, -1, false), 22050, false, 4);
  EXPECT_EQ(unknown.out_length(), -1);
  AudioStream mono1(std::make_unique<FakeReader>(1, 8000, 10), -3, true, 4);
  EXPECT_EQ(mono1.out_channels(), 1);
  EXPECT_EQ(mono1.out_samplerate(), 8000);
  EXPECT_EQ(message_of([] { AudioStream s(nullptr, 0, false, 4); }),
            "orvane/stream: invalid native reader");
  EXPECT_EQ(message_of([] { AudioStream s(std::make_unique<FakeReader>(0, 44100, 10), 0, false, 4); }),
            "orvane/stream: invalid native reader");
  EXPECT_EQ(message_of([] { AudioStream s(std::make_unique<FakeReader>(1, 0, 10), 0, false, 4); }),
            "orvane/stream: invalid native reader");
}

TEST(QueueReader, DeliversEveryFrameInOrder) {
  // Four whole blocks then the end block; an empty input; a ragged length.
  for (int64_t frames : {QueueReader::kChunk * 4, int64_t(0), int64_t(250001)}) {
    QueueReader q(std::make_unique<FakeReader>(2, 48000, frames));
    EXPECT_EQ(q.channels, 2);
    EXPECT_EQ(q.samplerate, 48000);
    EXPECT_EQ(q.total, frames);
    EXPECT_FALSE(q.seek(0));
    std::vector<float> all, buf(2 * 100000);
    for (;;) {
      int64_t n = q.read(buf.data(), 100000);  // spans blocks
      all.insert(all.end(), buf.begin(), buf.begin() + 2 * n);
      if (n < 100000) break;
    }
    EXPECT_EQ(all, expected(2, 0, frames, false)) << frames;
    EXPECT_EQ(q.read(buf.data(), 10), 0);
  }
}

TEST(QueueReader, CarriesTheProducersFailure) {
  // The source fails after three blocks.  Blocks still queued when the
  // failure lands are dropped, so the consumer sees at most three good
  // blocks, then the same exception on every read that needs a block.
  QueueReader q(std::make_unique<FakeReader>(1, 8000, 1000000, true, 3 * QueueReader::kChunk));
  std::vector<float> buf(QueueReader::kChunk);
  int64_t good = 0;
  for (;;) {
    int64_t n = 0;
    try {
      n = q.read(buf.data(), QueueReader::kChunk);
    } catch (const std::range_error& e) {
      EXPECT_STREQ(e.what(), "fake decode failure");
      break;
    }
    ASSERT_EQ(n, QueueReader::kChunk);
    ASSERT_EQ(buf, expected(1, good, n, false));
    good += n;
    ASSERT_LE(good, 3 * QueueReader::kChunk);
  }
  for (int i = 0; i < 2; ++i) EXPECT_THROW(q.read(buf.data(), 1), std::range_error);
}

TEST(QueueReader, DestroyingEarlyStopsTheProducer) {
  // Full queue, nothing read: the destructor wakes and joins the producer,
  // which stops after at most kMaxQ + 1 blocks.
  auto* raw = new FakeReader(1, 8000, int64_t(1) << 40);
  {
    QueueReader q{std::unique_ptr<NativeReader>(raw)};
    while (raw->reads < static_cast<int>(QueueReader::kMaxQ))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(raw->reads, static_cast<int>(QueueReader::kMaxQ) + 1);
  }
  { QueueReader q(std::make_unique<FakeReader>(2, 8000, 1 << 20)); }  // never read
}

TEST(QueueReader, FeedsAStreamLikeTheReaderItself) {
  const int64_t frames = 300007;
  auto direct_reader = std::make_unique<FakeReader>(2, 44100, frames);
  AudioStream direct(std::move(direct_reader), 16000, false, 4);
  AudioStream queued(std::make_unique<QueueReader>(std::make_unique<FakeReader>(2, 44100, frames)),
                     16000, false, 4);
  EXPECT_EQ(drain(queued, 8192), drain(direct, 8192));
}
