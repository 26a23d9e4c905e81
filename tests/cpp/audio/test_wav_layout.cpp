// The plain header written in front of a WAV layout's samples: read back by
// the layout parser and by libsndfile as the layout it was made from, RIFF
// up to 4 GiB of samples and RF64 past it.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "audio/decode/wav_layout.h"

using namespace orvane::audio;

namespace {

WavLayout layout(int channels, int rate, int bits, bool is_float, int64_t frames) {
  WavLayout w;
  w.channels = channels;
  w.samplerate = rate;
  w.bits = bits;
  w.is_float = is_float;
  w.frames = frames;
  return w;
}

uint64_t le64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
  return v;
}

}  // namespace

TEST(PlainWavHeader, ReadsBackAsTheLayout) {
  const WavLayout cases[] = {
      layout(2, 44100, 16, false, 1000), layout(1, 8000, 8, false, 7),
      layout(3, 48000, 24, false, 333),  layout(2, 96000, 32, false, 5),
      layout(1, 22050, 32, true, 1001),  layout(6, 8000, 16, false, 0),
      // Past 4 GiB of samples: RF64, whose ds64 chunk holds the sizes.
      layout(2, 48000, 16, false, (int64_t{1} << 30) + 5),
  };
  const std::string path = ::testing::TempDir() + "orvane_plain_header.wav";
  for (const WavLayout& w : cases) {
    const std::vector<uint8_t> head = plain_wav_header(w);
    const int64_t align = int64_t{w.channels} * (w.bits / 8);
    const bool rf64 = 36 + w.frames * align > int64_t{0xFFFFFFFF};
    ASSERT_EQ(std::memcmp(head.data(), rf64 ? "RF64" : "RIFF", 4), 0);
    if (rf64) {
      EXPECT_EQ(le64_at(head, 20 + 8), static_cast<uint64_t>(w.frames * align));  // data size
      EXPECT_EQ(le64_at(head, 20 + 16), static_cast<uint64_t>(w.frames));
    }
    // The header and at most 100 frames of samples: the parser clips the
    // count to the frames present, as libsndfile does.
    const int64_t present = std::min<int64_t>(w.frames, 100);
    std::vector<uint8_t> file(head);
    file.resize(head.size() + static_cast<size_t>(present * align), 0x11);
    WavLayout back;
    ASSERT_TRUE(parse_wav_layout(file.data(), file.size(), back)) << w.bits;
    EXPECT_EQ(back.data_offset, head.size());
    EXPECT_EQ(back.frames, present);
    EXPECT_EQ(back.channels, w.channels);
    EXPECT_EQ(back.samplerate, w.samplerate);
    EXPECT_EQ(back.bits, w.bits);
    EXPECT_EQ(back.is_float, w.is_float);

    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    SF_INFO info{};
    SNDFILE* s = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_TRUE(s) << sf_strerror(nullptr);
    EXPECT_EQ(info.channels, w.channels);
    EXPECT_EQ(info.samplerate, w.samplerate);
    EXPECT_EQ(info.frames, present);
    const int sub = info.format & SF_FORMAT_SUBMASK;
    const int want = w.is_float ? SF_FORMAT_FLOAT
                     : w.bits == 8  ? SF_FORMAT_PCM_U8
                     : w.bits == 16 ? SF_FORMAT_PCM_16
                     : w.bits == 24 ? SF_FORMAT_PCM_24
                                    : SF_FORMAT_PCM_32;
    EXPECT_EQ(sub, want) << w.bits;
    sf_close(s);
  }
  std::remove(path.c_str());
}
