// The rate a FLAC stream's first frame states in its own header, past the
// metadata blocks and with its CRC-8 checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/flac_first_frame.h"
#include "audio_test_util.h"

using orvane::audio::flac_first_frame_rate;

namespace {

// "fLaC", a last stream info block of 34 zero bytes, then a frame header:
// sync, block size and rate codes, channels and bits, the coded frame
// number `number`, the bytes the codes add, and its CRC-8.
std::vector<uint8_t> stream(uint8_t codes, std::vector<uint8_t> number,
                            std::vector<uint8_t> extra) {
  std::vector<uint8_t> d = {'f', 'L', 'a', 'C', 0x80, 0, 0, 34};
  d.resize(d.size() + 34, 0);
  std::vector<uint8_t> h = {0xFF, 0xF8, codes, 0x18};
  h.insert(h.end(), number.begin(), number.end());
  h.insert(h.end(), extra.begin(), extra.end());
  h.push_back(audio_test::flac_crc8(h));
  d.insert(d.end(), h.begin(), h.end());
  d.resize(d.size() + 16, 0);  // the frame's subframes
  return d;
}

}  // namespace

TEST(FlacFirstFrame, RatesByCodeAndFromTheHeaderEnd) {
  EXPECT_EQ(flac_first_frame_rate(stream(0xC9, {0}, {}).data(), 100), 44100);
  EXPECT_EQ(flac_first_frame_rate(stream(0xCA, {0xC2, 0x80}, {}).data(), 100), 48000);
  // Block size from the end (code 7: two bytes), then 22 kHz (code 12).
  EXPECT_EQ(flac_first_frame_rate(stream(0x7C, {5}, {0x0F, 0xFF, 22}).data(), 100), 22000);
  EXPECT_EQ(flac_first_frame_rate(stream(0xCD, {0}, {0xAC, 0x44}).data(), 100), 44100);
  EXPECT_EQ(flac_first_frame_rate(stream(0xCE, {0}, {0x0F, 0xA0}).data(), 100), 40000);
}

TEST(FlacFirstFrame, NoRateOfItsOwnOrNoWholeHeaderIsZero) {
  // Code 0 defers to the stream info.
  EXPECT_EQ(flac_first_frame_rate(stream(0xC0, {0}, {}).data(), 100), 0);
  std::vector<uint8_t> bad = stream(0xC9, {0}, {});
  bad[42 + 5] ^= 1;  // the CRC-8
  EXPECT_EQ(flac_first_frame_rate(bad.data(), bad.size()), 0);
  // Cut inside the header, or inside the metadata.
  const std::vector<uint8_t> d = stream(0xC9, {0}, {});
  EXPECT_EQ(flac_first_frame_rate(d.data(), 45), 0);
  EXPECT_EQ(flac_first_frame_rate(d.data(), 20), 0);
  EXPECT_EQ(flac_first_frame_rate(nullptr, 0), 0);
}
