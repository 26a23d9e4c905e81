// Small helpers shared by the audio C++ tests.
#pragma once
#include <stdlib.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace audio_test {

// A fresh directory under /tmp whose name starts with prefix.
inline std::string temp_dir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "_XXXXXX";
  const char* d = ::mkdtemp(tmpl.data());
  return d ? d : "/tmp";
}

inline std::vector<uint8_t> read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The message of the exception fn throws, or "(no error)".
inline std::string message_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Sets the checksum of the Ogg page of `size` bytes at `p` (CRC-32,
// polynomial 0x04C11DB7, most significant bit first, over the page with
// its checksum field zero), as readers check it on a page that begins a
// stream.
inline void seal_ogg_page(uint8_t* p, size_t size) {
  for (int i = 22; i < 26; ++i) p[i] = 0;
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) {
    crc ^= uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) p[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// CRC-8 of a FLAC frame header (polynomial 0x07), computed bit by bit.
inline uint8_t flac_crc8(const std::vector<uint8_t>& h) {
  uint8_t c = 0;
  for (uint8_t b : h) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
  }
  return c;
}

// A fixed-size FLAC frame of 4096 samples (block code 12), 44.1 kHz stereo
// 16-bit under the default `code`, numbered `number` (below 2048: one or
// two bytes), with `payload` bytes for its subframes, its header's CRC-8
// and its CRC-16 at the end, both computed here bit by bit.
inline std::vector<uint8_t> flac_test_frame(int number, size_t payload, uint8_t code = 0xC9) {
  std::vector<uint8_t> f = {0xFF, 0xF8, code, 0x18};
  if (number < 128) {
    f.push_back(static_cast<uint8_t>(number));
  } else {
    f.push_back(static_cast<uint8_t>(0xC0 | number >> 6));
    f.push_back(static_cast<uint8_t>(0x80 | (number & 0x3F)));
  }
  f.push_back(flac_crc8(f));
  for (size_t i = 0; i < payload; ++i) f.push_back(static_cast<uint8_t>(i * 37 + number));
  uint16_t c = 0;
  for (uint8_t b : f) {
    c ^= static_cast<uint16_t>(b << 8);
    for (int k = 0; k < 8; ++k)
      c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
  }
  f.push_back(static_cast<uint8_t>(c >> 8));
  f.push_back(static_cast<uint8_t>(c));
  return f;
}

}  // namespace audio_test
