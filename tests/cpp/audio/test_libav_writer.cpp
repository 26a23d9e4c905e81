/*
 * Checks encoded output from the writers make_writer returns, to a file or to memory, and the rate
 * conversion ResamplingWriter does in front of another writer. Samples go in as interleaved floats
 * through write, finish completes the output, and take_bytes then hands over the memory result.
 * For the resampling tests a recording writer takes the encoder's place, so the converted samples
 * can be compared with a computed sine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "audio_test_util.h"
#include "audio/encode/make_writer.h"
#include "audio/encode/resampling_writer.h"

using namespace audio_test;
using namespace orvane::audio;

namespace {

bool contains(const std::vector<uint8_t>& b, const std::string& s) {
  return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
}

// Interleaved samples, with channel c at 440 + 110 * c Hz, so stereo carries 440 and 550 Hz and
// the two channels differ.
std::vector<float> tone(int frames, int ch, int sr) {
  std::vector<float> x(static_cast<size_t>(frames) * ch);
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) x[i * ch + c] = 0.4f * std::sin(2 * M_PI * (440.0 + 110 * c) * i / sr);
  return x;
}

// Records what reaches it, for the resampling writer.
struct Recorder : NativeWriter {
  // Both pointers refer to the test's own variables, because the recorder is owned, and destroyed,
  // by the ResamplingWriter it is given to. The variables must outlive that writer.
  std::vector<float>* got;
  int* finishes;
  int ch;
  bool fail_finish = false;
  Recorder(std::vector<float>* g, int* f, int c) : got(g), finishes(f), ch(c) {}
  // n counts frames, so n * ch floats are copied.
  void write(const float* x, int64_t n) override { got->insert(got->end(), x, x + n * ch); }
  void finish() override {
    // Counted before the throw, so a failing finish is still seen as a call.
    ++*finishes;
    if (fail_finish) throw std::runtime_error("inner failed");
  }
  std::vector<uint8_t> take_bytes() override { return {1, 2, 3}; }
};

}  // namespace

TEST(LibavWriter, MemoryOutputEqualsFileOutput) {
  // mp4 patches its header at the end and mp3 its length tag: both need the
  // seekable memory output to come out identical to the file.
  const std::string dir = temp_dir("orvane_enc");
  const auto x = tone(44100, 2, 44100);
  struct Case { const char* ext; const char* muxer; };
  for (const Case& c : {Case{"mp3", "mp3"}, Case{"m4a", "ipod"}, Case{"flac", "flac"},
                        Case{"ogg", "ogg"}}) {
    const std::string path = dir + "/a." + c.ext;
    auto f = make_writer(c.ext, path, false, 2, 44100, "", 0, -1);
    f->write(x.data(), 20000);
    // The offset is in floats: 20000 frames of 2 channels end at 40000, and 24100 more frames make
    // 44100. The memory writer gets the same samples in one call, so equality also shows that
    // block sizes leave no trace.
    f->write(x.data() + 40000, 24100);
    f->finish();
    auto m = make_writer(c.muxer, "", true, 2, 44100, "", 0, -1);
    m->write(x.data(), 44100);
    m->finish();
    const auto mem = m->take_bytes();
    const auto file = read_file(path);
    // Keeps two empty outputs from passing as equal.
    ASSERT_GT(mem.size(), 1000u) << c.ext;
    if (std::string(c.ext) == "ogg") {
      // Ogg stream serial numbers are random: compare sizes only.
      EXPECT_EQ(mem.size(), file.size());
    } else {
      EXPECT_EQ(mem, file) << c.ext;
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(LibavWriter, Mp3QualityModes) {
  const auto x = tone(22050, 1, 44100);
  auto vbr = make_writer("mp3", "", true, 1, 44100, "", 0, -1);
  vbr->write(x.data(), 22050);
  vbr->finish();
  const auto v = vbr->take_bytes();
  // The bit rate argument selects the mode: 0 above gives variable, 128000 here constant.
  auto cbr = make_writer("mp3", "", true, 1, 44100, "", 128000, -1);
  cbr->write(x.data(), 22050);
  cbr->finish();
  const auto c = cbr->take_bytes();
  // The LAME tag says "Xing" for variable and "Info" for constant bit rate.
  EXPECT_TRUE(contains(v, "Xing"));
  EXPECT_TRUE(contains(c, "Info"));
  EXPECT_FALSE(contains(c, "Xing"));
}

TEST(LibavWriter, Errors) {
  EXPECT_EQ(message_of([] { make_writer("nosuchmuxer", "", true, 1, 44100, "", 0, -1); }),
            "orvane/libav-write: cannot infer output format from 'nosuchmuxer'");
  // With a file target the format comes from the path, so a valid first argument does not help.
  EXPECT_EQ(message_of([] { make_writer("mp3", "/tmp/x.nosuchext", false, 1, 44100, "", 0, -1); }),
            "orvane/libav-write: cannot infer output format from '/tmp/x.nosuchext'");
  EXPECT_EQ(message_of([] { make_writer("mp3", "", true, 0, 44100, "", 0, -1); }),
            "orvane/libav-write: bad parameters");
  EXPECT_EQ(message_of([] { make_writer("opus", "", true, 1, 44100, "", 0, -1); }),
            "orvane/libav-write: libopus does not support 44100 Hz (supported: 48000, 24000, 16000, "
            "12000, 8000); resample first, e.g. orvane.audio.resample(y, 44100, 48000)");
  EXPECT_EQ(message_of([] { make_writer("mp3", "/nonexistent-dir/x.mp3", false, 1, 44100, "", 0, -1); }),
            "orvane/libav-write: cannot open /nonexistent-dir/x.mp3 for writing");
  // Segmenting muxers would write files of their own.
  EXPECT_EQ(message_of([] { make_writer("hls", "/tmp/x.m3u8", false, 1, 44100, "", 0, -1); }),
            "orvane/libav-write: cannot infer output format from '/tmp/x.m3u8'");
  auto w = make_writer("flac", "", true, 1, 44100, "", 0, -1);
  // A null pointer is accepted with zero frames, and the second finish below does nothing. After
  // finish even an empty write throws.
  w->write(nullptr, 0);
  w->finish();
  w->finish();
  EXPECT_EQ(message_of([&] { w->write(nullptr, 0); }), "orvane/libav-write: write after close");
  EXPECT_GT(w->take_bytes().size(), 0u);
  // The first take_bytes moved the output out, leaving nothing for a second call.
  EXPECT_TRUE(w->take_bytes().empty());
}

TEST(LibavWriter, FailedOrDroppedWritersAndTheTargetFile) {
  const std::string dir = temp_dir("orvane_enc");
  const std::string path = dir + "/keep.mp3";
  { std::ofstream(path) << "previous"; }
  const auto x = tone(4410, 1, 44100);
  {
    auto w = make_writer("mp3", path, false, 1, 44100, "", 0, -1);
    w->write(x.data(), 4410);
    w->abandon();
  }
  // Still the 8 bytes of "previous", read after the writer is gone: neither abandon nor the
  // destructor replaced the target.
  EXPECT_EQ(read_file(path).size(), 8u);
  {
    auto w = make_writer("mp3", path, false, 1, 44100, "", 0, -1);
    w->write(x.data(), 4410);
  }  // dropped: finished by the destructor
  const auto b = read_file(path);
  EXPECT_GT(b.size(), 1000u);
  EXPECT_TRUE(contains(b, "Xing"));
  std::system(("rm -rf " + dir).c_str());
}

TEST(ResamplingWriter, StreamsThroughSoxrAndFinishesOnce) {
  std::vector<float> got;
  int finishes = 0;
  const int ch = 2;
  ResamplingWriter w(std::make_unique<Recorder>(&got, &finishes, ch), 48000, 44100, ch, 4);
  const auto x = tone(48000, ch, 48000);
  w.write(x.data(), 0);
  EXPECT_TRUE(got.empty());
  // off counts frames, hence the factor ch for the pointer.
  for (int off = 0; off < 48000; off += 1000) w.write(x.data() + off * ch, 1000);
  w.finish();
  w.finish();
  EXPECT_EQ(finishes, 1);
  const size_t frames = got.size() / ch;
  EXPECT_NEAR(static_cast<double>(frames), 44100.0, 2.0);
  // The 440 Hz tone survives: compare with the analytic tone at 44100 Hz
  // away from the edges (soxr's delay is compensated).
  double err = 0;
  // Compares channel 0 only. A shift of one sample would give an error near 0.4 * 2 * pi * 440 /
  // 44100 = 0.025, far above the 1e-3 limit.
  for (size_t i = 2000; i < 40000; ++i)
    err = std::max(err, std::abs(got[i * ch] - 0.4 * std::sin(2 * M_PI * 440.0 * i / 44100)));
  EXPECT_LT(err, 1e-3);
  EXPECT_EQ(w.take_bytes(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ResamplingWriter, DestructorSwallowsInnerFailure) {
  std::vector<float> got;
  int finishes = 0;
  auto inner = std::make_unique<Recorder>(&got, &finishes, 1);
  // Set before the move below, which leaves inner null.
  inner->fail_finish = true;
  {
    ResamplingWriter w(std::move(inner), 44100, 22050, 1, 4);
    const auto x = tone(1000, 1, 44100);
    w.write(x.data(), 1000);
  }
  // The destructor called finish, and the exception stayed inside it; one escaping a destructor
  // would end the program.
  EXPECT_EQ(finishes, 1);
  // 1000 frames at half the rate give about 500, so the resampler's tail arrived despite the
  // failure.
  EXPECT_NEAR(static_cast<double>(got.size()), 500.0, 2.0);
}
