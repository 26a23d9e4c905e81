// Format sniffing, the error form and the file mapping.
#include <gtest/gtest.h>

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

TEST(Errors, Form) {
  try {
    detail::fail("dr", "cannot open wav x.wav");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "orvane/dr: cannot open wav x.wav");
  }
}
