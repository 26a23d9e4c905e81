// The frame-header walks of MPEG audio: where a stream joined from parts of
// other layouts changes (and where a damaged header does not make it
// change), and the samples FFmpeg's decoder makes of a packet, of MPEG audio
// and of AC-3.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/decode/mp3_parts.h"
#include "audio/decode/packet_samples.h"

using orvane::audio::ac3_frame_head;
using orvane::audio::ac3_packet;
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

// A frame whose side information is followed by an Info tag: the first
// frame of an encoded file.
void tag_frame(std::vector<uint8_t>& d, const uint8_t* head) {
  const size_t at = d.size();
  frames(d, head, 1);
  std::memcpy(d.data() + at + orvane::audio::mpeg_xing_offset(head), "Info", 4);
}

TEST(Mp3Spans, AFileJoinedOnInOneLayoutStartsAPartAtItsTagFrame) {
  std::vector<uint8_t> d;
  tag_frame(d, kStereo44);
  frames(d, kStereo44, 8);
  const size_t second = d.size();
  tag_frame(d, kStereo44);
  frames(d, kStereo44, 8);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].begin, 0u);
  EXPECT_EQ(s[0].end, second);
  EXPECT_EQ(s[1].begin, second);
  EXPECT_EQ(s[1].end, d.size());
  EXPECT_EQ(s[1].rate, 44100);
  // The file's own tag frame at the start is no join.
  const std::vector<uint8_t> one(d.begin(), d.begin() + second);
  EXPECT_EQ(mp3_spans(one.data(), one.size()).size(), 1u);
}

void put_be32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) d[at + k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

TEST(Mp3Spans, AFileEndsWhereItsTagFrameSaysItsBytesEnd) {
  // An Info tag stating its file's bytes, then a file of the same layout
  // without a tag frame.
  std::vector<uint8_t> d;
  tag_frame(d, kStereo44);
  frames(d, kStereo44, 5);
  const uint32_t second = static_cast<uint32_t>(d.size());
  frames(d, kStereo44, 7);
  const size_t t = orvane::audio::mpeg_xing_offset(kStereo44);
  d[t + 7] = 2;  // the bytes alone
  put_be32(d, t + 8, second);
  auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].end, second);
  EXPECT_EQ(s[1].begin, second);
  // Where the tag counts the frames after it too, they must end there as
  // well.
  d[t + 7] = 3;
  put_be32(d, t + 8, 5);
  put_be32(d, t + 12, second);
  EXPECT_EQ(mp3_spans(d.data(), d.size()).size(), 2u);
  put_be32(d, t + 8, 4);
  EXPECT_EQ(mp3_spans(d.data(), d.size()).size(), 1u);
  // A stated end inside a frame is no end.
  put_be32(d, t + 8, 5);
  put_be32(d, t + 12, second + 1);
  EXPECT_EQ(mp3_spans(d.data(), d.size()).size(), 1u);
}

// Free-format frames (no bit rate in the header) of `base` bytes, every
// third one padded to one more.
void free_frames(std::vector<uint8_t>& d, size_t base, int count) {
  for (int k = 0; k < count; ++k) {
    const size_t at = d.size();
    const bool pad = k % 3 == 2;
    d.resize(at + base + pad, 0);
    const uint8_t head[4] = {0xFF, 0xFB, static_cast<uint8_t>(pad ? 0x02 : 0x00), 0x00};
    std::memcpy(d.data() + at, head, 4);
  }
}

TEST(Mp3Spans, FreeFormatFramesAreWalkedByTheSpacingOfTheirHeaders) {
  // A free-format file joined after another: its tag frame begins a part
  // that runs to the end; a change of layout after free-format frames is
  // found where they end.
  std::vector<uint8_t> d;
  frames(d, kStereo44, 6);
  const size_t second = d.size();
  free_frames(d, 1044, 9);
  std::memcpy(d.data() + second + orvane::audio::mpeg_xing_offset(kStereo44), "Info", 4);
  const size_t third = d.size();
  frames(d, kStereo22, 5);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].end, second);
  EXPECT_EQ(s[1].begin, second);
  EXPECT_EQ(s[1].end, third);
  EXPECT_EQ(s[2].rate, 22050);
  EXPECT_TRUE(orvane::audio::mp3_free_format(d.data() + second, d.size() - second));
  EXPECT_FALSE(orvane::audio::mp3_free_format(d.data(), d.size()));
  // Alone, free-format frames are one stream, not damage.
  const std::vector<uint8_t> alone(d.begin() + second, d.begin() + third);
  bool resynced = true;
  const auto a = mp3_spans(alone.data(), alone.size(), &resynced);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(resynced);
}

TEST(Mp3Spans, TagsBetweenFramesAreFound) {
  // Untagged files of one layout joined with their tags (an ID3v1 tag
  // ending the first, an ID3v2 tag heading the second, or one of them):
  // one part, and the tags where they stand.
  const uint8_t v2[10] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 30};
  for (int which = 1; which <= 3; ++which) {
    std::vector<uint8_t> d;
    frames(d, kStereo44, 6);
    const size_t first_end = d.size();
    if (which & 1) {
      d.insert(d.end(), {'T', 'A', 'G'});
      d.resize(first_end + 128, 0);
    }
    const size_t v2_at = d.size();
    if (which & 2) {
      d.insert(d.end(), v2, v2 + 10);
      d.resize(d.size() + 30, 0xFF);  // sync-like bytes inside the tag
    }
    const size_t second = d.size();
    frames(d, kStereo44, 6);
    std::vector<orvane::audio::ByteRange> tags;
    const auto s = mp3_spans(d.data(), d.size(), nullptr, &tags);
    ASSERT_EQ(s.size(), 1u) << which;
    ASSERT_EQ(tags.size(), which == 3 ? 2u : 1u) << which;
    EXPECT_EQ(tags.front().begin, first_end) << which;
    EXPECT_EQ(tags.back().begin, which & 2 ? v2_at : first_end) << which;
    EXPECT_EQ(tags.back().end, second) << which;
  }
}

TEST(Mp3Spans, AVbriFrameBeginsAFileWhoseAudioFollowsIt) {
  std::vector<uint8_t> d;
  frames(d, kStereo44, 6);
  const size_t second = d.size();
  frames(d, kStereo44, 7);
  std::memcpy(d.data() + second + 36, "VBRI", 4);
  const auto s = mp3_spans(d.data(), d.size());
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].begin, second);
  using orvane::audio::mp3_vbri_end;
  EXPECT_EQ(mp3_vbri_end(d.data(), d.size()), 0u);
  EXPECT_EQ(mp3_vbri_end(d.data() + second, d.size() - second), 417u);
  // Behind an ID3v2 tag.
  std::vector<uint8_t> tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
  tagged.resize(30, 0);
  tagged.insert(tagged.end(), d.begin() + second, d.end());
  EXPECT_EQ(mp3_vbri_end(tagged.data(), tagged.size()), 30u + 417);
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

TEST(Ac3Packet, FrameHeadsAsTheDecoderReadsThem) {
  struct Row {
    const char* what;
    uint8_t head[6];
    size_t bytes;
    int rate;
    int64_t samples;
  };
  const Row rows[] = {
      // AC-3 at 32 kbit/s: 64 words at 48 kHz, 69 or 70 at 44.1 kHz (the
      // odd size code), 96 at 32 kHz; stream id 9 halves the rate.
      {"ac3 48k", {0x0B, 0x77, 0, 0, 0x00, 0x40}, 128, 48000, 1536},
      {"ac3 44.1k odd code", {0x0B, 0x77, 0, 0, 0x41, 0x40}, 140, 44100, 1536},
      {"ac3 32k", {0x0B, 0x77, 0, 0, 0x80, 0x40}, 192, 32000, 1536},
      {"ac3 half rate", {0x0B, 0x77, 0, 0, 0x00, 0x48}, 128, 24000, 1536},
      // E-AC-3 (stream id 16), 100 words: three blocks at 48 kHz; six at
      // half of 44.1 kHz from the second rate code; a dependent frame and
      // another substream's add nothing; type 3 and rate code 3 twice are no
      // header.
      {"eac3 three blocks", {0x0B, 0x77, 0x00, 99, 0x20, 0x80}, 200, 48000, 768},
      {"eac3 second rate code", {0x0B, 0x77, 0x00, 99, 0xD0, 0x80}, 200, 22050, 1536},
      {"eac3 dependent", {0x0B, 0x77, 0x40, 99, 0x30, 0x80}, 200, 48000, 0},
      {"eac3 other substream", {0x0B, 0x77, 0x08, 99, 0x30, 0x80}, 200, 48000, 0},
      {"eac3 reserved type", {0x0B, 0x77, 0xC0, 99, 0x30, 0x80}, 0, 0, 0},
      {"eac3 no rate", {0x0B, 0x77, 0x00, 99, 0xF0, 0x80}, 0, 0, 0},
  };
  for (const Row& r : rows) {
    const auto h = ac3_frame_head(r.head, 6);
    EXPECT_EQ(h.bytes, r.bytes) << r.what;
    EXPECT_EQ(h.rate, r.rate) << r.what;
    EXPECT_EQ(h.samples, r.samples) << r.what;
  }
  EXPECT_EQ(ac3_frame_head(rows[0].head, 5).bytes, 0u);
}

TEST(Ac3Packet, WholeFramesBeforeWhatFollows) {
  // An independent E-AC-3 frame and its dependent frame, then junk: the two
  // frames and the samples of the first.
  std::vector<uint8_t> d(400 + 300, 0x5A);
  const uint8_t independent[6] = {0x0B, 0x77, 0x00, 99, 0x30, 0x80};
  const uint8_t dependent[6] = {0x0B, 0x77, 0x40, 99, 0x30, 0x80};
  std::memcpy(d.data(), independent, 6);
  std::memcpy(d.data() + 200, dependent, 6);
  auto k = ac3_packet(d.data(), d.size());
  EXPECT_EQ(k.bytes, 400u);
  EXPECT_EQ(k.samples, 1536);
  // A frame cut short ends them; bytes that begin with no frame hold none.
  k = ac3_packet(d.data(), 399);
  EXPECT_EQ(k.bytes, 200u);
  EXPECT_EQ(k.samples, 1536);
  EXPECT_EQ(ac3_packet(d.data() + 1, d.size() - 1).bytes, 0u);
  EXPECT_EQ(ac3_packet(nullptr, 0).bytes, 0u);
}

// The header FFmpeg's demuxer is given for a first frame whose mode and
// flags differ from the next frame's: only where the frame decodes alike
// under the next one's mode (two channels coded apart) and is no tag frame.
TEST(Mp3Spans, ALeadFrameTakesTheNextModeOnlyWhereItDecodesAlike) {
  struct Case {
    const char* what;
    uint8_t lead[4], next[4];
    int want;
  };
  const Case cases[] = {
      {"stereo before joint stereo", {0xFF, 0xFB, 0x90, 0x00}, {0xFF, 0xFB, 0x90, 0x64}, 0x44},
      {"dual channel before stereo", {0xFF, 0xFB, 0x90, 0x80}, {0xFF, 0xFB, 0x90, 0x04}, 0x04},
      {"joint stereo, no mid/side, before a flag", {0xFF, 0xFB, 0x90, 0x40},
       {0xFF, 0xFB, 0x90, 0x44}, 0x44},
      {"joint stereo with mid/side", {0xFF, 0xFB, 0x90, 0x60}, {0xFF, 0xFB, 0x90, 0x00}, -1},
      {"mono before stereo", {0xFF, 0xFB, 0x90, 0xC0}, {0xFF, 0xFB, 0x90, 0x00}, -1},
      {"stereo before mono", {0xFF, 0xFB, 0x90, 0x00}, {0xFF, 0xFB, 0x90, 0xC0}, -1},
      {"alike already", {0xFF, 0xFB, 0x90, 0x44}, {0xFF, 0xFB, 0x90, 0x74}, -1},
      {"another rate", {0xFF, 0xFB, 0x90, 0x00}, {0xFF, 0xFB, 0x94, 0x40}, -1},
      {"layer II", {0xFF, 0xFD, 0xA0, 0x00}, {0xFF, 0xFD, 0xA0, 0x40}, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d;
    frames(d, c.lead, 1);
    frames(d, c.next, 3);
    EXPECT_EQ(orvane::audio::mp3_lead_mode_byte(d.data(), d.size(), 0), c.want) << c.what;
  }
  // A tag frame is the demuxer's to read as one.
  std::vector<uint8_t> d;
  frames(d, kStereo44, 1);
  std::memcpy(d.data() + 4 + 32, "Xing", 4);
  const uint8_t joint[4] = {0xFF, 0xFB, 0x90, 0x44};
  frames(d, joint, 3);
  EXPECT_EQ(orvane::audio::mp3_lead_mode_byte(d.data(), d.size(), 0), -1);
  EXPECT_EQ(orvane::audio::mp3_lead_mode_byte(d.data(), 417 + 3, 0), -1);  // no next header
}
