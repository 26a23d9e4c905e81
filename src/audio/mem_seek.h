// Seeking in bytes held in memory, shared by the decoders' memory readers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace orvane::audio {

// The position `off` bytes from SEEK_SET, SEEK_CUR (`pos`) or SEEK_END
// (`size`); -1 for another whence or a position outside [0, size] (below 0
// with `past_end`, which lets a seek go past the end as it may in a file,
// where reads then find nothing).  Offsets come from file headers, so the
// sum is checked rather than overflowed.
inline int64_t mem_seek_target(size_t pos, size_t size, int64_t off, int whence,
                               bool past_end = false) {
  int64_t base;
  if (whence == SEEK_SET) base = 0;
  else if (whence == SEEK_CUR) base = static_cast<int64_t>(pos);
  else if (whence == SEEK_END) base = static_cast<int64_t>(size);
  else return -1;
  int64_t p;
  if (__builtin_add_overflow(base, off, &p) || p < 0) return -1;
  if (!past_end && static_cast<uint64_t>(p) > size) return -1;
  return p;
}

}  // namespace orvane::audio
