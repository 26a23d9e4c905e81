// The frame-header walks of MPEG audio: where a stream joined from parts of
// other layouts changes (and where a damaged header does not make it
// change), and the samples FFmpeg's decoder makes of a packet.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/decode/mp3_parts.h"
#include "audio/decode/packet_samples.h"

using orvane::audio::mp3_spans;
using orvane::audio::mpeg_packet;

namespace {

// Headers of frames with silent bodies: MPEG-1 layer III 128 kbit/s at
// 44.1 kHz (417 bytes), MPEG-2 layer III 64 kbit/s at 22.05 kHz (208).
constexpr uint8_t kStereo44[4] = {0xFF, 0xFB, 0x90, 0x00};
constexpr uint8_t kMono44[4] = {0xFF, 0xFB, 0x90, 0xC0};
constexpr uint8_t kStereo22[4] = {0xFF, 0xF3, 0x80, 0x00};

void frames(std::vector<uint8_t>& d, const uint8_t* head, int count) {
  const size_t len = orvane::audio::mpeg_frame_bytes(head);
  ASSERT_GT(len, 4u);
  for (int k = 0; k < count; ++k) {
    const size_t at = d.size();
    d.resize(at + len, 0);
    std::memcpy(d.data() + at, head, 4);
  }
}

}  // namespace

TEST(Mp3Spans, FrameSizesFromTheirHeaders) {
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(kStereo44), 417u);
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(kStereo22), 208u);
  const uint8_t padded[4] = {0xFF, 0xFB, 0x92, 0x00};
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(padded), 418u);
  const uint8_t layer2[4] = {0xFF, 0xFD, 0xA0, 0x00};  // 192 kbit/s at 44.1 kHz
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(layer2), 626u);
  const uint8_t bad_rate[4] = {0xFF, 0xFB, 0x9C, 0x00};
  const uint8_t free_format[4] = {0xFF, 0xFB, 0x00, 0x00};
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(bad_rate), 0u);
  EXPECT_EQ(orvane::audio::mpeg_frame_bytes(free_format), 0u);
}

TEST(Mp3Spans, AChangeOfLayoutStartsAPart) {
  std::vector<uint8_t> d;
  frames(d, kStereo44, 20);
  frames(d, kMono44, 20);
  frames(d, kStereo22, 5);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].begin, 0u);
  EXPECT_EQ(s[0].end, 20u * 417);
  EXPECT_EQ(s[1].begin, 20u * 417);
  EXPECT_EQ(s[1].channels, 1);
  EXPECT_EQ(s[1].rate, 44100);
  EXPECT_EQ(s[2].begin, 40u * 417);
  EXPECT_EQ(s[2].end, d.size());
  EXPECT_EQ(s[2].rate, 22050);
  EXPECT_EQ(s[2].channels, 2);
}

TEST(Mp3Spans, ADamagedHeaderIsNoChange) {
  // One frame's header says mono (a flipped bit), two in a row too: the
  // stream stays one part.
  std::vector<uint8_t> d;
  frames(d, kStereo44, 10);
  frames(d, kMono44, 1);
  frames(d, kStereo44, 10);
  frames(d, kMono44, 2);
  frames(d, kStereo44, 10);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].end, d.size());
}

TEST(Mp3Spans, TagsBetweenPartsGoWithTheLaterPart) {
  // Files joined with their tags: an ID3v1 tag ends the first, an ID3v2
  // tag begins the second.
  std::vector<uint8_t> d;
  frames(d, kStereo44, 6);
  const size_t first_end = d.size();
  const char v1[] = "TAGtitle";
  d.insert(d.end(), v1, v1 + sizeof v1);
  d.resize(first_end + 128, 0);
  const uint8_t v2[10] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  d.insert(d.end(), v2, v2 + 10);
  d.resize(d.size() + 20, 0x41);
  frames(d, kStereo22, 6);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].end, first_end);
  EXPECT_EQ(s[1].begin, first_end);
  EXPECT_EQ(s[1].rate, 22050);
}

TEST(Mp3Spans, NoFrameNoSpan) {
  const std::vector<uint8_t> junk(5000, 0x41);
  EXPECT_TRUE(mp3_spans(junk.data(), junk.size()).empty());
  EXPECT_TRUE(mp3_spans(nullptr, 0).empty());
}

TEST(MpegPacket, SamplesAsTheDecoderTakesThem) {
  std::vector<uint8_t> d;
  frames(d, kStereo44, 2);
  auto m = mpeg_packet(d.data(), d.size());
  EXPECT_EQ(m.samples, 2304);  // a frame per call, the rest given again
  EXPECT_EQ(m.rate, 44100);
  EXPECT_EQ(m.channels, 2);
  std::vector<uint8_t> z(3, 0);
  frames(z, kStereo22, 1);
  m = mpeg_packet(z.data(), z.size());  // leading zero bytes skipped
  EXPECT_EQ(m.samples, 576);
  EXPECT_EQ(m.rate, 22050);
  std::vector<uint8_t> glued = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0};
  frames(glued, kMono44, 1);
  EXPECT_EQ(mpeg_packet(glued.data(), glued.size()).samples, 0);  // "Header missing"
  std::vector<uint8_t> tag = {'T', 'A', 'G', 0};
  EXPECT_EQ(mpeg_packet(tag.data(), tag.size()).samples, 0);
  EXPECT_EQ(mpeg_packet(d.data(), 3).samples, 0);
}
