/*
 * Checks the WAV writer down to single bytes, in memory and on disk. Most tests write frames to a
 * memory writer, finish it, take its bytes and inspect header fields at fixed offsets; the sample
 * conversions are also called directly. The file tests compare the result on disk with the memory
 * one and count directory entries to follow the temporary file. The order is write, finish, then
 * take_bytes, and writing after finish is an error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "audio_test_util.h"
#include "audio/encode/make_writer.h"
#include "audio/encode/wav_encoder.h"

using namespace audio_test;
using namespace orvane::audio;

namespace {

// Little-endian read; the caller must ensure that four bytes exist at `at`. The top byte is
// widened to unsigned first, since shifting a promoted int by 24 could reach the sign bit.
uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }

// ls -A lists dot files too, so hidden temporaries are counted, one per line because the output is
// a pipe. If the command cannot be started the result is 0.
size_t count_entries(const std::string& dir) {
  size_t n = 0;
  if (FILE* p = ::popen(("ls -A " + dir).c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) ++n;
    ::pclose(p);
  }
  return n;
}

}  // namespace

TEST(WavWriter, HeaderFieldsForEverySubtype) {
  struct Case { const char* subtype; uint16_t tag; uint16_t bits; };
  // An empty subtype must give the same header as PCM_16. Format tag 1 is integer PCM and 3 is
  // IEEE float.
  const Case cases[] = {{"", 1, 16}, {"PCM_16", 1, 16}, {"PCM_24", 1, 24},
                        {"PCM_32", 1, 32}, {"FLOAT", 3, 32}};
  const std::vector<float> x = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};  // 3 stereo frames
  for (const Case& c : cases) {
    auto w = make_wav_writer_mem(2, 22050, c.subtype);
    // The count is in frames, not samples: 3 frames use all six floats.
    w->write(x.data(), 3);
    w->finish();
    const std::vector<uint8_t> b = w->take_bytes();
    // 12, 18 or 24 bytes for 16, 24 or 32 bits. All are even, so the pad term stays 0 here and the
    // odd case has its own test.
    const uint32_t data = 3 * 2 * c.bits / 8;
    ASSERT_EQ(b.size(), 44 + data + (data & 1)) << c.subtype;
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out its own id and size field, 8 bytes: a 56-byte file stores 48.
    EXPECT_EQ(u32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), c.tag) << c.subtype;
    EXPECT_EQ(u16(b, 22), 2);
    EXPECT_EQ(u32(b, 24), 22050u);
    // Bytes per second, then bytes per frame: for 16 bits 88200 and 4.
    EXPECT_EQ(u32(b, 28), 22050u * 2 * c.bits / 8);
    EXPECT_EQ(u16(b, 32), 2 * c.bits / 8);
    EXPECT_EQ(u16(b, 34), c.bits);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(b, 40), data);
  }
}

TEST(WavWriter, OddDataSizeIsPadded) {
  // 24-bit mono, one frame: 3 data bytes and one pad byte outside the chunk.
  auto w = make_wav_writer_mem(1, 8000, "PCM_24");
  const float x = 1.0f;
  w->write(&x, 1);
  w->finish();
  const auto b = w->take_bytes();
  ASSERT_EQ(b.size(), 48u);
  // The chunk size leaves the pad byte out, while the RIFF size counts it: 44 + 3 + 1 - 8 = 40.
  EXPECT_EQ(u32(b, 40), 3u);
  EXPECT_EQ(u32(b, 4), 40u);
  // Full scale is 8388607, or 0x7FFFFF, stored lowest byte first.
  EXPECT_EQ(b[44], 0xFF);
  EXPECT_EQ(b[45], 0xFF);
  EXPECT_EQ(b[46], 0x7F);
  EXPECT_EQ(b[47], 0);
}

TEST(WavWriter, IntegerConversionsTruncateAndClamp) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {1.0f, -1.0f, -1.5f, 2.0f, 0.00002f, -0.00002f, 0.5f, nan, inf, -inf};
  std::vector<int16_t> s16(in.size());
  wav_to_s16(in.data(), in.size(), s16.data());
  // The scale is 32767, so -1.0 gives -32767 and only values beyond it clamp to -32768. 0.5 gives
  // 16383.5, cut to 16383, and NaN becomes 0.
  EXPECT_EQ(s16, (std::vector<int16_t>{32767, -32767, -32768, 32767, 0, 0, 16383, 0, 32767, -32768}));

  std::vector<int32_t> s32(in.size());
  wav_to_s32(in.data(), in.size(), s32.data());
  // 0.5 scales to 1073741823.5, which float arithmetic would round up to 1073741824, so this row
  // demands a more precise product. The minimum is written as a subtraction because 2147483648
  // does not fit an int.
  EXPECT_EQ(s32, (std::vector<int32_t>{2147483647, -2147483647, -2147483647 - 1, 2147483647, 42949,
                                       -42949, 1073741823, 0, 2147483647, -2147483647 - 1}));

  std::vector<uint8_t> s24(3 * in.size());
  wav_to_s24(in.data(), in.size(), s24.data());
  // Rebuilds a signed value from three bytes. For -1.0 they are 01 00 80, or 8388609, and
  // subtracting 2^24 gives -8388607.
  auto at = [&](size_t i) {
    int32_t v = s24[3 * i] | (s24[3 * i + 1] << 8) | (s24[3 * i + 2] << 16);
    return (v & 0x800000) ? v - 0x1000000 : v;
  };
  EXPECT_EQ(std::vector<uint8_t>(s24.begin(), s24.begin() + 6),
            (std::vector<uint8_t>{0xFF, 0xFF, 0x7F, 0x01, 0x00, 0x80}));
  const std::vector<int32_t> want24 = {8388607, -8388607, -8388608, 8388607, 167, -167, 4194303, 0, 8388607, -8388608};
  for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(at(i), want24[i]) << i;

  // A long run takes the same path as a short one (vectorised loops).
  std::vector<float> ramp(1001);
  // Runs from -1.25 to 1.25 so that both clamps are hit; the odd length leaves a remainder after
  // any even vector width.
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = -1.25f + 2.5f * i / 1000.0f;
  std::vector<int16_t> r16(ramp.size());
  wav_to_s16(ramp.data(), ramp.size(), r16.data());
  for (size_t i = 0; i < ramp.size(); ++i) {
    // The product is formed in float and only then widened, so the expected value carries the same
    // float rounding.
    const double want = std::trunc(std::max(-32768.0, std::min(32767.0, (double)(ramp[i] * 32767.0f))));
    ASSERT_EQ(r16[i], (int16_t)want) << i;
  }
}

TEST(WavWriter, FloatSamplesAreStoredUnchanged) {
  // Values beyond full scale must not be clamped, nor tiny ones flushed to zero.
  const std::vector<float> x = {0.25f, -3.5f, 1e-30f, 7.0f};
  auto w = make_wav_writer_mem(1, 48000, "FLOAT");
  w->write(x.data(), 4);
  w->finish();
  const auto b = w->take_bytes();
  ASSERT_EQ(b.size(), 44u + 16u);
  EXPECT_EQ(std::memcmp(b.data() + 44, x.data(), 16), 0);
}

TEST(WavWriter, Errors) {
  EXPECT_EQ(message_of([] { make_wav_writer_mem(0, 44100, ""); }), "orvane/wav-write: bad parameters");
  EXPECT_EQ(message_of([] { make_wav_writer_mem(1, 0, ""); }), "orvane/wav-write: bad parameters");
  EXPECT_EQ(message_of([] { make_wav_writer_mem(1, 44100, "pcm_16"); }),
            "orvane/wav-write: unknown subtype 'pcm_16' (PCM_16|PCM_24|PCM_32|FLOAT)");
  EXPECT_EQ(message_of([] { make_wav_writer("/nonexistent-dir/x.wav", 1, 44100, ""); }),
            "orvane/wav-write: cannot open /nonexistent-dir/x.wav");
  EXPECT_EQ(message_of([] { make_wav_writer(std::string("a\0b.wav", 7), 1, 44100, ""); }),
            "orvane: path contains a NUL byte");
  auto w = make_wav_writer_mem(1, 44100, "");
  // A null pointer is fine with zero frames, and a second finish changes nothing. After finish
  // even an empty write is refused.
  w->write(nullptr, 0);
  w->finish();
  w->finish();
  EXPECT_EQ(message_of([&] { w->write(nullptr, 0); }), "orvane/wav-write: write after close");
  EXPECT_EQ(w->take_bytes().size(), 44u);
  // The bytes are handed over once; a second call finds nothing.
  EXPECT_TRUE(w->take_bytes().empty());
}

TEST(WavWriter, RefusesDataBeyondTheRiffLimit) {
  // Limit lowered to 10 bytes: 5 mono 16-bit frames fit, a sixth does not.
  WavWriter w("", 1, 8000, "PCM_16", true, 10);
  const std::vector<float> x(6, 0.5f);
  w.write(x.data(), 5);
  EXPECT_EQ(message_of([&] { w.write(x.data(), 1); }),
            "orvane/wav-write: data exceeds the 4 GiB size limit of a WAV file");
  w.finish();
  const auto b = w.take_bytes();
  // The refused frame left no trace: 44 header bytes plus the 10 accepted.
  EXPECT_EQ(b.size(), 54u);
  EXPECT_EQ(u32(b, 40), 10u);
}

TEST(WavWriter, FileEqualsMemoryAndReplacesTargetOnlyWhenFinished) {
  const std::string dir = temp_dir("orvane_wav");
  const std::string path = dir + "/out.wav";
  { std::ofstream(path) << "old contents"; }
  std::vector<float> x(2 * 1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * i);

  auto m = make_wav_writer_mem(2, 44100, "PCM_24");
  m->write(x.data(), 1000);
  m->finish();
  const auto mem = m->take_bytes();

  auto w = make_writer("wav", path, false, 2, 44100, "PCM_24", 0, -1);
  w->write(x.data(), 400);
  // Frame 400 starts at sample 800 in stereo. Splitting the data over two writes must give the
  // same bytes as the single write above.
  w->write(x.data() + 800, 600);
  // Until finish the old file is untouched and the new one is a hidden temp.
  EXPECT_EQ(read_file(path).size(), 12u);
  EXPECT_EQ(count_entries(dir), 2u);
  w->finish();
  EXPECT_EQ(read_file(path), mem);
  EXPECT_EQ(count_entries(dir), 1u);
  EXPECT_TRUE(w->take_bytes().empty());

  // A writer that is given up leaves the old file and no temp behind.
  auto a = make_writer("wav", path, false, 1, 8000, "", 0, -1);
  a->write(x.data(), 10);
  // Without abandon, destroying the writer would complete the file and replace the target, as the
  // last case here shows.
  a->abandon();
  a.reset();
  EXPECT_EQ(read_file(path), mem);
  EXPECT_EQ(count_entries(dir), 1u);

  // Dropped without finish: the destructor completes the file.
  {
    auto d = make_writer("wav", path, false, 1, 8000, "", 0, -1);
    d->write(x.data(), 10);
  }
  const auto b = read_file(path);
  // 44 header bytes plus 10 mono 16-bit frames.
  ASSERT_EQ(b.size(), 64u);
  EXPECT_EQ(u32(b, 40), 20u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0044, 0u);  // readable like any new file, not 0600
  std::system(("rm -rf " + dir).c_str());
}

TEST(WavWriter, ReadOnlyDirectoryRefusesAndKeepsTheTarget) {
  // Rewriting the target in place would leave a stub on a later failure.
  if (::geteuid() == 0) GTEST_SKIP() << "directory permissions do not bind root";
  const std::string dir = temp_dir("orvane_wav");
  const std::string path = dir + "/kept.wav";
  { std::ofstream(path) << std::string(1000, 'x'); }
  // The target itself stays writable; only creating a new entry beside it is now forbidden.
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  std::string msg;
  // If nothing is thrown, msg stays empty and the comparison below fails.
  try {
    make_writer("wav", path, false, 1, 8000, "", 0, -1);
  } catch (const std::exception& e) {
    msg = e.what();
  }
  EXPECT_EQ(msg, "orvane/wav-write: cannot open " + path +
                     ": no temporary file can be made beside it (Permission denied)");
  EXPECT_EQ(read_file(path), std::vector<uint8_t>(1000, 'x'));
  ::chmod(dir.c_str(), 0755);
  // Deleting entries needs the directory's write permission, which is why it is restored first.
  std::system(("rm -rf " + dir).c_str());
}
