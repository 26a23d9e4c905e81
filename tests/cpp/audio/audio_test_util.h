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

}  // namespace audio_test
