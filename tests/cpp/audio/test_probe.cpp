// Format sniffing, the error form and the file mapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/error.h"
#include "audio/file_map.h"
#include "audio/probe.h"

using namespace orvane::audio;

namespace {

Format sniff_of(const std::vector<uint8_t>& v) { return sniff_buf(v.data(), v.size()); }
// The literal's bytes without its terminating NUL (embedded NULs kept).
template <size_t N>
std::vector<uint8_t> bytes(const char (&s)[N]) {
  return std::vector<uint8_t>(s, s + N - 1);
}

}  // namespace

TEST(Sniff, Table) {
  struct Case {
    std::vector<uint8_t> b;
    Format want;
  } cases[] = {
      {bytes("ID3"), Format::Other},         // three bytes are never enough
      {bytes("ID3\x04"), Format::Mp3},
      // ADTS right after an ID3v2 tag (here of size 0, or 4 with a footer)
      // is Other like untagged ADTS; anything else behind a tag stays MP3.
      {bytes("ID3\x04\0\0\0\0\0\0" "\xFF\xF1"), Format::Other},
      {bytes("ID3\x04\0\x10\0\0\0\x04" "abcd" "3DI\x04\0\x10\0\0\0\x04" "\xFF\xF9"),
       Format::Other},
      {bytes("ID3\x04\0\0\0\0\0\x02" "\xFF\xF1"), Format::Mp3},  // inside the tag
      {bytes("ID3\x04\0\0\0\0\0\0" "\xFF\xFB"), Format::Mp3},
      {bytes("ID3\x04\0\0\0\0\0\0" "\xFF"), Format::Mp3},  // cut short
      // FLAC behind a tag is FLAC.
      {bytes("ID3\x03\0\0\0\0\0\0" "fLaC"), Format::Flac},
      {bytes("ID3\x03\0\0\0\0\0\0" "fLa"), Format::Mp3},  // cut short
      {{0xFF, 0xE0, 0, 0}, Format::Mp3},      // 11 sync bits
      {{0xFF, 0xFB, 0x90, 0x64}, Format::Mp3},
      {{0xFF, 0xDF, 0, 0}, Format::Other},
      {{0xFF, 0xF1, 0x50, 0x80}, Format::Other},  // ADTS (AAC), MPEG-4
      {{0xFF, 0xF9, 0x50, 0x80}, Format::Other},  // ADTS, MPEG-2
      {{0xFF, 0xF3, 0x90, 0x64}, Format::Mp3},    // MPEG-2 layer III
      {bytes("RIFF\0\0\0\0WAVE"), Format::Wav},
      {bytes("RF64"), Format::Wav},
      {bytes("riff"), Format::Wav},
      {bytes("fLaC"), Format::Flac},
      {bytes("OggS"), Format::Ogg},
      {bytes("\0\0\0\x20" "ftyp"), Format::Mp4},
      {bytes("\0\0\0\x20" "fty"), Format::Other},  // seven bytes: no ftyp test
      {bytes("RIFFftyp"), Format::Wav},         // the earlier rule wins
      {bytes("abcdefgh"), Format::Other},
      // A damaged FLAC marker before a stream info block (last or not) with
      // a sample rate (44100: 0x0AC44 in bits 0-19 of byte 18); one whose
      // rate is 0 or that is cut before it stays Other.
      {bytes("fLaD\0\0\0\x22" "\x10\0\x10\0\0\0\0\0\0\0" "\x0A\xC4\x42"), Format::Flac},
      {bytes("\0\0\0\0\x80\0\0\x22" "\x10\0\x10\0\0\0\0\0\0\0" "\0\0\x02"), Format::Other},
      {bytes("fLaD\0\0\0\x22" "\x10\0\x10\0\0\0\0\0\0\0" "\x0A\xC4"), Format::Other},
      {{}, Format::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_of(c.b), c.want) << format_name(c.want);
  EXPECT_EQ(sniff_buf(nullptr, 100), Format::Other);
}

TEST(Sniff, RiffFilesTheWavReaderTakes) {
  // A RIFF WAVE header with an 18-byte fmt chunk of format tag `tag` (and
  // an extensible one's sub-format tag at byte 24 of the chunk body).
  auto wave = [](uint16_t tag, uint16_t sub = 0) {
    std::vector<uint8_t> b = bytes("RIFF\0\0\0\0WAVEJUNK\x02\0\0\0\0\0fmt \x28\0\0\0");
    std::vector<uint8_t> fmt(40, 0);
    fmt[0] = tag & 0xFF;
    fmt[1] = tag >> 8;
    fmt[24] = sub & 0xFF;
    fmt[25] = sub >> 8;
    b.insert(b.end(), fmt.begin(), fmt.end());
    const std::vector<uint8_t> data = bytes("data\0\0\0\0");
    b.insert(b.end(), data.begin(), data.end());
    return b;
  };
  struct Case {
    std::vector<uint8_t> b;
    bool want;
  } cases[] = {
      {wave(0x0001), true},           // PCM
      {wave(0x0003), true},           // float
      {wave(0x0002), true},           // MS ADPCM
      {wave(0x0011), true},           // IMA ADPCM
      {wave(0xFFFE, 0x0001), true},   // extensible PCM
      {wave(0x0055), false},          // MP3
      {wave(0x0050), false},          // MP2
      {wave(0x0161), false},          // WMA 2
      {wave(0x2000), false},          // AC-3
      {wave(0xFFFE, 0x0055), false},  // extensible MP3
      {bytes("RIFF\0\0\0\0AVI LIST"), false},
      {bytes("RF64\0\0\0\0WAVE"), true},
      {bytes("riff"), true},  // Wave64
      // Headers too damaged to follow stay with the WAV reader, whose
      // errors they give.
      {bytes("RIFF\0\0\0\0WAVEjunk"), true},
      {bytes("RIFF\0\0\0\0WAV"), true},
      {bytes("RIFF\0\0\0\0WAVEfmt \x28\0\0\0"), true},
      {bytes("RIFF\0\0\0\0WAVEfmt \x28\0\0\0\x55"), true},
      {bytes("RIFF\0\0\0\0WAVELIST\xff\xff\xff\x7f"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(wav_reader_takes(cases[i].b.data(), cases[i].b.size()), cases[i].want) << i;
  EXPECT_TRUE(wav_reader_takes(nullptr, 0));
  EXPECT_TRUE(wav_reader_takes(std::string("/nonexistent/file.wav")));
}

TEST(Sniff, NamesAndFiles) {
  const char* want[] = {"wav", "mp3", "flac", "ogg", "mp4", "other"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(format_name(static_cast<Format>(i)), want[i]);
  EXPECT_STREQ(format_name(static_cast<Format>(42)), "other");
  EXPECT_EQ(sniff("/nonexistent/file.wav"), Format::Other);

  std::string path = ::testing::TempDir() + "orvane_sniff.flac";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite("fLaC\0\0\0\x22", 1, 8, f);
  std::fclose(f);
  EXPECT_EQ(sniff(path), Format::Flac);

  FileMap m;
  ASSERT_TRUE(m.map(path));
  EXPECT_EQ(m.size, 8u);
  EXPECT_EQ(sniff_buf(m.data, m.size), Format::Flac);
  FileMap moved(std::move(m));
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.fd, -1);
  EXPECT_EQ(moved.size, 8u);
  std::remove(path.c_str());

  // What follows a tag longer than the first bytes read decides too.
  const std::string tagged = ::testing::TempDir() + "orvane_sniff_id3.aac";
  const struct {
    std::vector<uint8_t> stream;
    Format want;
  } behind[] = {{{0xFF, 0xF1, 0x50, 0x80}, Format::Other},
                {{0xFF, 0xFB, 0x50, 0x80}, Format::Mp3},
                {bytes("fLaC"), Format::Flac}};
  for (const auto& c : behind) {
    std::vector<uint8_t> b = bytes("ID3\x04\0\0\0\0\x01\0");  // a 128-byte body
    b.resize(10 + 128);
    b.insert(b.end(), c.stream.begin(), c.stream.end());
    f = std::fopen(tagged.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    EXPECT_EQ(sniff(tagged), c.want);
    EXPECT_EQ(sniff_buf(b.data(), b.size()), sniff(tagged));
    b.resize(10 + 129);  // the stream cut after its first byte
    EXPECT_EQ(sniff_buf(b.data(), b.size()), Format::Mp3);
  }
  std::remove(tagged.c_str());

  // An empty file does not map.
  std::string empty = ::testing::TempDir() + "orvane_empty.bin";
  std::fclose(std::fopen(empty.c_str(), "wb"));
  FileMap e;
  EXPECT_FALSE(e.map(empty));
  EXPECT_EQ(e.data, nullptr);
  FileMap missing;
  EXPECT_FALSE(missing.map("/nonexistent/x"));
  std::remove(empty.c_str());
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `count` frames of each kind, every one of the bytes its header states.
Bytes mpeg_frames(int count) {  // MPEG-1 layer III, 128 kb/s, 44.1 kHz: 417 bytes
  Bytes f(417, 0x55);
  f[0] = 0xFF, f[1] = 0xFB, f[2] = 0x90, f[3] = 0x64;
  Bytes out;
  for (int i = 0; i < count; ++i) out = out + f;
  return out;
}
Bytes adts_frames(int count) {  // AAC LC, 48 kHz, stereo: 300 bytes
  const size_t len = 300;
  Bytes f(len, 0x21);
  const uint8_t head[7] = {0xFF, 0xF1, 0x4C, static_cast<uint8_t>(0x80 | (len >> 11)),
                           static_cast<uint8_t>(len >> 3), static_cast<uint8_t>((len & 7) << 5 | 0x1F),
                           0xFC};
  std::copy(head, head + 7, f.begin());
  Bytes out;
  for (int i = 0; i < count; ++i) out = out + f;
  return out;
}
Bytes ac3_frames(int count) {  // 48 kHz, 32 kb/s: 128 bytes
  Bytes f(128, 0x33);
  f[0] = 0x0B, f[1] = 0x77, f[4] = 0x00, f[5] = 8 << 3;
  Bytes out;
  for (int i = 0; i < count; ++i) out = out + f;
  return out;
}
// An ID3v2.4 tag of `body` bytes after its header.
Bytes id3(size_t body) {
  Bytes t = {'I', 'D', '3', 4, 0, 0, 0, 0, static_cast<uint8_t>(body >> 7),
             static_cast<uint8_t>(body & 0x7F)};
  return t + Bytes(body, 0);
}
// An APEv2 tag with a header, `items` bytes between the header and the
// footer; the size field counts the items and the footer.
Bytes ape(size_t items) {
  auto block = [items](uint8_t flags_top) {
    const uint32_t size = static_cast<uint32_t>(items + 32);
    Bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(size >> s));
    b = b + Bytes{0, 0, 0, 0, 0, 0, 0, flags_top};
    return b + Bytes(8, 0);
  };
  return block(0xA0) + Bytes(items, 'x') + block(0x80);
}
Bytes junk(size_t n) {  // begins like an MPEG audio header; no frames follow
  Bytes j(n, 0x12);
  j[0] = 0xFF, j[1] = 0xFB, j[2] = 0x90, j[3] = 0x64;
  return j;
}

}  // namespace

// What stands in front of a stream: the format behind a tag or junk, and
// the bytes a reader that is given the stream alone passes over.
TEST(Sniff, FrontOfTheStream) {
  const Bytes ape_tag = ape(0);
  const Bytes ape_footer(ape_tag.begin() + 32, ape_tag.end());
  struct Case {
    const char* what;
    Bytes b;
    Format format;
    size_t front;
  } cases[] = {
      {"wav behind a tag", id3(20) + bytes("RIFF\0\0\0\0WAVEfmt "), Format::Wav, 30},
      {"ogg behind a tag", id3(20) + bytes("OggS\0\x02"), Format::Ogg, 30},
      {"mp4 behind a tag", id3(20) + bytes("\0\0\0\x20" "ftypM4A "), Format::Mp4, 30},
      {"flac behind a tag", id3(20) + bytes("fLaC\0\0\0\x22"), Format::Flac, 30},
      {"adts behind a tag", id3(20) + adts_frames(3), Format::Other, 30},
      {"ac-3 behind a tag", id3(20) + ac3_frames(3), Format::Other, 30},
      {"ac-3 behind two tags", id3(20) + id3(5) + ac3_frames(3), Format::Other, 45},
      {"flac behind three tags", id3(20) + id3(5) + id3(0) + bytes("fLaC\0\0\0\x22"),
       Format::Flac, 55},
      {"flac behind an APEv2 tag", ape(40) + bytes("fLaC\0\0\0\x22"), Format::Flac, 104},
      {"ogg behind APEv2 and ID3v2 tags", ape(0) + id3(20) + bytes("OggS\0\x02"), Format::Ogg,
       94},
      // An APEv2 footer alone (no header) is no tag in front of a stream.
      {"an APEv2 footer", ape_footer + bytes("fLaC"),
       Format::Other, 0},
      {"another format behind a tag", id3(20) + bytes("wvpk\x20\0\0\0") + Bytes(200, 7),
       Format::Other, 30},
      // A container that names itself is not looked through for frames: a
      // payload that holds MPEG audio frames stays the container's.
      {"aiff holding mpeg frames behind a tag",
       id3(20) + bytes("FORM\0\0\x10\0AIFF") + mpeg_frames(3), Format::Other, 30},
      // MP3 readers take the tag themselves, and bytes between it and the
      // first frame.
      {"mp3 behind a tag", id3(20) + mpeg_frames(3), Format::Mp3, 0},
      {"mp3 behind a tag and junk", id3(20) + Bytes(1000, 0) + mpeg_frames(3), Format::Mp3, 0},
      {"mp3", mpeg_frames(3), Format::Mp3, 0},
      {"mp3 of two frames", mpeg_frames(2), Format::Mp3, 0},
      // Two sync bytes whose frames do not follow: junk in front of frames
      // of another kind, which are read alone.
      {"a 0xFF byte before adts", Bytes{0xFF} + adts_frames(3), Format::Other, 1},
      {"mpeg-like junk before ac-3", junk(100) + ac3_frames(4), Format::Other, 100},
      {"junk before adts and a trailing tag",
       junk(50) + adts_frames(3) + bytes("TAG") + Bytes(125, 0), Format::Other, 50},
      {"a tag and junk before ac-3", id3(20) + junk(70) + ac3_frames(3), Format::Other, 100},
      // The MP3 reader's to refuse or to find its frames after damage.
      {"mpeg-like junk alone", junk(5000), Format::Mp3, 0},
      // Frames that go on after a gap (damage) are not the rest of the
      // input: nothing is passed over, lest the frames before the gap go.
      {"junk before adts with a gap", Bytes(40, 1) + adts_frames(3) + Bytes(50, 1) +
       adts_frames(3), Format::Other, 0},
      {"one frame after junk", Bytes(40, 1) + ac3_frames(1), Format::Other, 0},
      // Two frames with junk after them do not chain: not a stream behind
      // junk (the MP3 reader's to refuse).
      {"two ac-3 frames between junk", junk(100) + ac3_frames(2) + junk(300), Format::Mp3, 0},
      {"two ac-3 frames ending the input", junk(100) + ac3_frames(2), Format::Other, 100},
      {"text", bytes("abcdefgh"), Format::Other, 0},
  };
  for (const Case& c : cases) {
    const Sniffed s = sniff_stream(c.b.data(), c.b.size());
    EXPECT_EQ(s.format, c.format) << c.what;
    EXPECT_EQ(s.front, c.front) << c.what;
    EXPECT_EQ(sniff_buf(c.b.data(), c.b.size()), c.format) << c.what;
    EXPECT_EQ(stream_front(c.b.data(), c.b.size()), c.front) << c.what;
  }
  // A file is sniffed whole: its frames after the first decide too.
  const Bytes b = Bytes{0xFF} + adts_frames(40);
  const std::string path = ::testing::TempDir() + "orvane_sniff_front.aac";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  EXPECT_EQ(sniff(path), Format::Other);
  std::remove(path.c_str());
}

TEST(Errors, Form) {
  try {
    detail::fail("dr", "cannot open wav x.wav");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "orvane/dr: cannot open wav x.wav");
  }
}
