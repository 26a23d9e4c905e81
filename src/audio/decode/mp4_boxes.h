// A walk over the boxes of an MP4/MOV file held in memory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "audio/decode/byte_order.h"

namespace orvane::audio {

// Whether a box's four-character type is `name`.
inline bool mp4_box_is(const char* type, const char* name) {
  return std::memcmp(type, name, 4) == 0;
}

// Calls `box(type, body, body_end)` for each box from `at` to `end` of `d`
// (a size running past `end` is cut there, and the walk ends after it);
// stops when `box` returns true and returns whether it did.
template <class F>
bool each_mp4_box(const uint8_t* d, size_t at, size_t end, F&& box) {
  while (at + 8 <= end) {
    uint64_t size = be32(d + at);
    size_t head = 8;
    if (size == 1) {
      if (at + 16 > end) return false;
      size = be64(d + at + 8);
      head = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < head) return false;
    const size_t box_end = size > end - at ? end : at + static_cast<size_t>(size);
    char type[5] = {};
    std::memcpy(type, d + at + 4, 4);
    if (box(static_cast<const char*>(type), at + head, box_end)) return true;
    if (size > end - at) return false;
    at += static_cast<size_t>(size);
  }
  return false;
}

}  // namespace orvane::audio
