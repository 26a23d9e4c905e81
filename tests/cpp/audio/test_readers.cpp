// Pull readers over every input route, MP3 header facts and the time-window
// rule of the built-in decoders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/mp3_seek.h"
#include "audio/file_map.h"
#include "audio/mem_seek.h"
#include "audio/time_window.h"
#include "core/threadpool.h"

using namespace orvane::audio;

namespace {

// Builds the fixtures on the first call and returns the same path on every later one, because the
// static is initialized once per process. If a command in the && chain fails, the path stays
// empty, so tests that need the files check dir() for emptiness before using it.
std::string dir() {
  static const std::string d = [] {
    std::string t = ::testing::TempDir() + "orvane_readers/";
    std::string cmd = "mkdir -p " + t + " && cd " + t +
                      " && sox -R -n -r 44100 -c 2 -b 16 a.wav synth 9 sine 200-4000 sine 3000-100"
                      " && flac -s -f a.wav -o a.flac && lame --quiet -b 128 a.wav a.mp3"
                      " && ffmpeg -nostdin -v error -y -i a.wav -c:a libvorbis a.ogg";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return t;
  }();
  return d;
}

// Collects the rest of the stream in blocks of `block` frames; buf holds block * channels floats
// because read() counts frames, not samples. The checks are EXPECT because ASSERT can only be used
// in a function returning void. Zero or a negative count ends the loop.
std::vector<float> read_all(NativeReader& r, int64_t block = 1000) {
  std::vector<float> out, buf(static_cast<size_t>(block) * r.channels);
  for (;;) {
    const int64_t n = r.read(buf.data(), block);
    EXPECT_GE(n, 0);
    EXPECT_LE(n, block);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n * r.channels);
  }
  return out;
}

float max_diff(const float* a, const float* b, size_t n) {
  float m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

}  // namespace

// Compares each reader with a whole-file decode by the same backend, first sequentially and then
// after seeks. The tol column applies only to the seek part: 0 demands bit-equal samples, while
// built-in MP3 may differ by 1e-6.
TEST(Readers, MatchWholeDecodesAndSeekExactly) {
  ASSERT_FALSE(dir().empty()) << "fixture tools missing";
  struct Case {
    const char* file;
    bool libav;
    float tol;
  } cases[] = {{"a.wav", false, 0}, {"a.flac", false, 0}, {"a.mp3", false, 1e-6f},
               {"a.ogg", true, 0}, {"a.wav", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.libav ? " libav" : " built-in"));
    const std::string path = dir() + c.file;
    const Format fmt = sniff(path);
    std::unique_ptr<NativeReader> r =
        c.libav ? make_libav_reader(path, 0) : make_dr_reader(fmt, path);
    ASSERT_TRUE(r);
    // An offset of 0 with a duration of -1 selects everything up to the end, so `whole` can serve
    // as the reference for any seek position.
    const DecodedAudio whole = c.libav ? decode_libav(path, 0, -1, 0, 0)
                               : fmt == Format::Mp3 ? decode_dr_mp3(path, 0, -1)
                               : fmt == Format::Flac ? decode_dr_flac(path, 0, -1)
                                                     : decode_dr_wav(path, 0, -1);
    EXPECT_EQ(r->channels, whole.channels);
    EXPECT_EQ(r->samplerate, whole.samplerate);
    if (!c.libav) {
      EXPECT_EQ(r->total, whole.frames);
    }
    // A block of 777 does not divide the length evenly: 9 s of WAV at 44100 Hz is 396900 frames,
    // or 510 full blocks and a last one of 630. The short final read is therefore covered too.
    std::vector<float> got = read_all(*r, 777);
    ASSERT_EQ(got.size(), whole.data.size());
    EXPECT_LE(max_diff(got.data(), whole.data.data(), got.size()), 1e-6f);
    EXPECT_EQ(r->read(got.data(), 10), 0);  // stays at the end

    // The reader is at its end here, so the first seek also proves that it can go back. The last
    // target leaves 500 frames, and a request for 2000 must then return 500.
    for (int64_t f : {int64_t{0}, int64_t{44100}, int64_t{100003}, whole.frames - 500}) {
      SCOPED_TRACE(f);
      ASSERT_TRUE(r->seek(f));
      std::vector<float> part(2000 * r->channels);
      const int64_t n = r->read(part.data(), 2000);
      ASSERT_EQ(n, std::min<int64_t>(2000, whole.frames - f));
      // Seek positions are in frames, so the reference offset is multiplied by the channel count.
      EXPECT_LE(max_diff(part.data(), whole.data.data() + f * r->channels, n * r->channels), c.tol);
    }
    EXPECT_FALSE(r->seek(-1));
  }
  // A file that cannot be opened gives a null reader rather than an exception.
  for (Format f : {Format::Wav, Format::Flac, Format::Mp3})
    EXPECT_FALSE(make_dr_reader(f, "/nonexistent/x"));
  EXPECT_FALSE(make_libav_reader("/nonexistent/x", 0));
  EXPECT_FALSE(make_libav_reader(dir() + "a.wav", 1));  // no second audio stream
}

TEST(Mp3Header, Table) {
  // Takes the vector by value so that the cases can pass brace lists. Outputs keep their values
  // between calls, which is why later cases use rates that differ from the one before.
  auto info = [](std::vector<uint8_t> b, int* ch, int* sr, size_t* off) {
    return mp3_header_info(b.data(), b.size(), ch, sr, off);
  };
  int ch = -1, sr = -1;
  size_t off = 99;
  // MPEG-1 layer III, 128 kbit/s, 44100 Hz, joint stereo, after junk.
  EXPECT_TRUE(info({0, 0, 0xFF, 0xFB, 0x90, 0x44}, &ch, &sr, &off));
  EXPECT_EQ(ch, 2);
  EXPECT_EQ(sr, 44100);
  // The offset points at the sync byte, past the two zero bytes in front.
  EXPECT_EQ(off, 2u);
  // Mono MPEG-2 at 22050 Hz, and MPEG-2.5 at 8000 Hz.
  EXPECT_TRUE(info({0xFF, 0xF3, 0x80, 0xC0}, &ch, &sr, &off));
  EXPECT_EQ(ch, 1);
  EXPECT_EQ(sr, 22050);
  // The offset output is optional and may be null.
  EXPECT_TRUE(info({0xFF, 0xE3, 0x88, 0xC0}, &ch, &sr, nullptr));
  EXPECT_EQ(sr, 8000);
  // Free format, bitrate 15, reserved version, layer 00, rate index 3: passed
  // over, the next valid header wins.
  std::vector<uint8_t> bad = {0xFF, 0xFB, 0x00, 0x44, 0xFF, 0xFB, 0xF0, 0x44, 0xFF, 0xEB,
                              0x90, 0x44, 0xFF, 0xF9, 0x90, 0x44, 0xFF, 0xFB, 0x9C, 0x44,
                              0xFF, 0xFB, 0x94, 0x44};
  EXPECT_TRUE(info(bad, &ch, &sr, &off));
  // Five rejected headers of four bytes each put the valid one at 20. Its rate index of 1 means
  // 48000 Hz, which tells it apart from its neighbours.
  EXPECT_EQ(off, 20u);
  EXPECT_EQ(sr, 48000);
  // ID3v2 of syncsafe size 0x81 (= 129) + 10 header bytes, + 10 for a footer.
  std::vector<uint8_t> tag = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 1, 1};
  tag.resize(10 + 129 + 10, 0xFF);  // sync-like junk inside the tag is skipped
  tag.insert(tag.end(), {0xFF, 0xFB, 0x90, 0x44});
  EXPECT_TRUE(info(tag, &ch, &sr, &off));
  // 10 + 129 + 10 = 149: the offset counts from the start of the buffer, not from the end of the
  // tag.
  EXPECT_EQ(off, 149u);
  // Ten bytes or fewer: no tag is looked for.
  EXPECT_FALSE(info({'I', 'D', '3', 0xFF, 0xFB, 0x90}, &ch, &sr, &off));
  EXPECT_TRUE(info({'I', 'D', '3', 0xFF, 0xFB, 0x90, 0x44}, &ch, &sr, &off));
  EXPECT_EQ(off, 3u);
  // A header takes four bytes, so a valid start cut to three is not enough.
  EXPECT_FALSE(info({0xFF, 0xFB, 0x90}, &ch, &sr, &off));
}

TEST(TimeWindow, RoundingAndClamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double off, dur;
    int64_t start, count;
  } cases[] = {
      {0.5, 0.25, 4000, 2000},    {0.00001, -1, 0, 80000}, {0.0000625, 0.0000625, 1, 1},
      {20.0, 1.0, 80000, 0},      {1.0, 0.0, 8000, 0},     {nan, nan, 0, 80000},
      {-inf, inf, 0, 80000},      {inf, 1.0, 80000, 0},    {1e300, 1e300, 80000, 0},
      {9.99999, 1.0, 80000, 0},   {9.9999, 5.0, 79999, 1},
  };
  for (const auto& c : cases) {
    // The stream is 10 s at 8000 Hz. Offsets round to the nearest frame: 9.9999 s is 79999.2, so
    // the window starts at 79999 and its 5 s are cut to the 1 frame left, while 9.99999 s is
    // 79999.92, which rounds to 80000 and leaves nothing. NaN acts like the default, offset 0 or
    // the full length.
    const FrameWindow w = resolve_window(c.off, c.dur, 8000, 80000);
    EXPECT_EQ(w.start, c.start) << c.off << " " << c.dur;
    EXPECT_EQ(w.count, c.count) << c.off << " " << c.dur;
  }
  // The two helpers differ on fractions: 999.99 truncates to 999, while 0.5 rounds up to 1.
  EXPECT_EQ(frames_trunc(0.99999, 1000), 999);
  EXPECT_EQ(frames_round(0.0005, 1000), 1);
}

TEST(Mp3Segments, StitchLikeASequentialDecode) {
  ASSERT_FALSE(dir().empty()) << "fixture tools missing";
  for (const char* name : {"a.mp3", "notag.mp3", "lsf.mp3"}) {
    SCOPED_TRACE(name);
    const std::string path = dir() + name;
    // dir() makes only a.mp3; the other two are encoded here from its a.wav. The 16 kHz mono file
    // still has about 144000 frames, above the 131072 needed for a split.
    if (std::string(name) != "a.mp3") {
      const std::string cmd = std::string("cd ") + dir() +
                              (std::string(name) == "notag.mp3" ? " && lame --quiet -t a.wav notag.mp3"
                                                                : " && lame --quiet -m m --resample 16 a.wav lsf.mp3");
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // The setter takes no file or reader, so its effect outlasts the call; it is set back to false
    // right after the reference decode.
    set_serial_decode(true);
    const DecodedAudio seq = decode_dr_mp3(path, 0, -1);
    set_serial_decode(false);
    FileMap fm;
    ASSERT_TRUE(fm.map(path));
    // Has 64 spare floats filled with -7, a value outside the normal sample range, so that a write
    // past the end shows up.
    std::vector<float> out(seq.data.size() + 64, -7.0f);
    const int64_t got =
        detail::decode_dr_mp3_parallel(fm.data, fm.size, seq.channels, seq.frames, out.data());
    // The parallel decoder declines with -1 below two segments of 65536 frames or without a second
    // thread. Nothing in `out` is compared then.
    if (seq.frames < 2 * 65536 || orvane::max_parallelism() < 2) {
      EXPECT_EQ(got, -1);  // too short to split, or no second thread
      continue;
    }
    ASSERT_EQ(got, seq.frames);
    EXPECT_LE(max_diff(out.data(), seq.data.data(), seq.data.size()), 1e-6f);
    EXPECT_EQ(out[seq.data.size()], -7.0f);  // nothing past the stream
  }
}

// A target may equal the size, which is the end position, but not exceed it or drop below 0;
// refusals return -1. From position 10, an offset of -10 gives 0 and -11 is refused.
TEST(MemSeek, TargetsStayInsideTheBytesWithoutOverflow) {
  // Adding these limits to a position or size can leave the int64_t range, and signed overflow is
  // undefined, so the bounds have to be checked without forming the sum. An unknown whence, 7 in
  // the last case, is refused as well.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    size_t pos, size;
    int64_t off;
    int whence;
    int64_t want;
  } cases[] = {
      {0, 100, 40, SEEK_SET, 40},   {10, 100, 5, SEEK_CUR, 15},
      {10, 100, -10, SEEK_CUR, 0},  {10, 100, -11, SEEK_CUR, -1},
      {0, 100, 0, SEEK_END, 100},   {0, 100, 1, SEEK_END, -1},
      {0, 100, -100, SEEK_END, 0},  {0, 100, 101, SEEK_SET, -1},
      {50, 100, kMax, SEEK_CUR, -1}, {0, 100, kMax, SEEK_END, -1},
      {50, 100, kMin, SEEK_CUR, -1}, {0, 100, 5, 7, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mem_seek_target(c.pos, c.size, c.off, c.whence), c.want)
        << c.pos << " " << c.off << " " << c.whence;
}
