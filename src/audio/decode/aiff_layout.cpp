#include "audio/decode/aiff_layout.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/byte_order.h"

namespace orvane::audio {
namespace {

// AIFF-C compression types whose samples are stored as they are.
bool uncompressed(const uint8_t* id) {
  static const char* const kinds[] = {"NONE", "sowt", "twos", "raw ", "in24", "in32",
                                      "fl32", "FL32", "fl64", "FL64"};
  for (const char* k : kinds)
    if (std::memcmp(id, k, 4) == 0) return true;
  return false;
}

}  // namespace

bool aiff_frames(const uint8_t* d, size_t n, int64_t* frames) {
  if (!d || n < 12 || std::memcmp(d, "FORM", 4) != 0) return false;
  const bool aifc = std::memcmp(d + 8, "AIFC", 4) == 0;
  if (!aifc && std::memcmp(d + 8, "AIFF", 4) != 0) return false;
  uint64_t frame_bytes = 0;
  uint64_t first = 0, end = 0;
  bool have_ssnd = false;
  uint64_t p = 12;
  while (p + 8 <= n) {
    const uint8_t* c = d + p;
    const uint64_t size = be32(c + 4);
    if (std::memcmp(c, "COMM", 4) == 0 && p + 8 + std::min<uint64_t>(size, 22) <= n && size >= 18) {
      const int ch = be16(c + 8);
      const int bits = be16(c + 14);
      if (aifc && (size < 22 || !uncompressed(c + 26))) return false;
      int bytes = (bits + 7) / 8;
      if (aifc && (std::memcmp(c + 26, "fl64", 4) == 0 || std::memcmp(c + 26, "FL64", 4) == 0))
        bytes = 8;
      if (aifc && (std::memcmp(c + 26, "fl32", 4) == 0 || std::memcmp(c + 26, "FL32", 4) == 0))
        bytes = 4;
      if (ch <= 0 || bytes <= 0) return false;
      frame_bytes = static_cast<uint64_t>(ch) * static_cast<uint64_t>(bytes);
    } else if (std::memcmp(c, "SSND", 4) == 0 && p + 16 <= n) {
      // Samples begin after the offset field's count of bytes and end with
      // the chunk (or the bytes present).
      first = p + 16 + be32(c + 8);
      end = std::min<uint64_t>(p + 8 + size, n);
      have_ssnd = size >= 8;
    }
    const uint64_t next = p + 8 + size + (size & 1);
    if (next <= p) break;
    p = next;
  }
  if (!have_ssnd || frame_bytes == 0) return false;
  *frames = end > first ? static_cast<int64_t>((end - first) / frame_bytes) : 0;
  return true;
}

}  // namespace orvane::audio
