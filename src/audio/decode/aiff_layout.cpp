#include "audio/decode/aiff_layout.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/byte_order.h"

namespace orvane::audio {
namespace {

constexpr uint32_t kAifcVersion1 = 0xA2805140;  // the FVER value of AIFF-C

// Reads the bytes as FFmpeg's reader does: a read past the end gives zeros
// and leaves the position where the bytes end; a skip may go past the end.
struct Cursor {
  const uint8_t* d;
  size_t n;
  uint64_t p;
  bool ended = false;

  uint32_t u8() {
    if (p < n) return d[p++];
    ended = true;
    return 0;
  }
  uint32_t be(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | u8();
    return v;
  }
  // A chunk size as FFmpeg's signed reading keeps it.
  int64_t size() { return std::min<int64_t>(be(4), 0x7FFFFFFF); }
  void skip(int64_t k) { p += static_cast<uint64_t>(k); }
};

// Bytes per sample of an AIFF-C compression type whose samples are stored as
// they are; -1 for the types read by the sample size (those FFmpeg takes as
// 16-bit big-endian, then sizes by the bits), 0 for any other.
int aifc_bytes(uint32_t type) {
  static const struct {
    char id[5];
    int bytes;
  } kinds[] = {{"NONE", -1}, {"twos", -1}, {"sowt", 2}, {"raw ", 1}, {"in24", 3}, {"in32", 4},
               {"fl32", 4},  {"FL32", 4},  {"fl64", 8}, {"FL64", 8}};
  for (const auto& k : kinds)
    if (be32(reinterpret_cast<const uint8_t*>(k.id)) == type) return k.bytes;
  return 0;
}

// The COMM chunk of `size` bytes at the cursor: the bytes of one frame, 0
// where the samples are compressed or their size unknown.  Consumes the
// chunk as FFmpeg does (an odd size rounded up).
int64_t comm_frame_bytes(Cursor& in, int64_t size, uint32_t version) {
  size += size & 1;
  const int64_t ch = in.be(2);
  in.be(4);  // the frame count, which the samples decide
  const uint32_t bits = in.be(2);
  in.skip(10);  // the sample rate
  size -= 18;
  int bytes = -1;
  if (size >= 4 && version == kAifcVersion1) {
    bytes = aifc_bytes(in.be(4));
    size -= 4;
  }
  if (size > 0) in.skip(size);
  if (bytes < 0) bytes = bits <= 8 ? 1 : bits <= 16 ? 2 : bits <= 24 ? 3 : bits <= 32 ? 4 : 0;
  return ch * bytes;
}

}  // namespace

bool aiff_frames(const uint8_t* d, size_t n, int64_t* frames) {
  if (!d || n < 12 || std::memcmp(d, "FORM", 4) != 0) return false;
  const bool aifc = std::memcmp(d + 8, "AIFC", 4) == 0;
  if (!aifc && std::memcmp(d + 8, "AIFF", 4) != 0) return false;
  uint32_t version = aifc ? kAifcVersion1 : 0;
  Cursor in{d, n, 4};
  int64_t left = in.size();
  if (left < 4) return false;
  left -= 4;
  in.p = 12;
  int64_t frame_bytes = 0;
  uint64_t first = 0, end = 0;  // the samples: SSND's offset to its end
  while (left > 0) {
    // The bytes end inside the header: FFmpeg reads the samples where it
    // has both chunks (none lie in the bytes), else refuses the file.
    if (in.ended) {
      if (first > 0 && frame_bytes > 0) break;
      return false;
    }
    const uint32_t tag = in.be(4);
    const int64_t size = in.size();
    left -= size + 8;
    if (tag == be32(reinterpret_cast<const uint8_t*>("COMM"))) {
      if (size + (size & 1) < 18) return false;
      frame_bytes = comm_frame_bytes(in, size, version);
      if (first > 0) break;  // COMM after SSND: the header ends here
    } else if (tag == be32(reinterpret_cast<const uint8_t*>("SSND"))) {
      if (size < 8) return false;
      end = in.p + static_cast<uint64_t>(size);
      first = in.be(4);
      in.be(4);  // block size
      first += in.p;
      in.skip(size - 8);
    } else if (tag == be32(reinterpret_cast<const uint8_t*>("FVER"))) {
      version = in.be(4);  // the rest of the chunk is not skipped
    } else if (tag == 0 && first > 0 && frame_bytes > 0) {
      break;  // zeros after both chunks end the header
    } else {
      in.skip(size);
    }
    if (size & 1) {
      --left;
      in.skip(1);
    }
  }
  if (frame_bytes <= 0) return false;
  // The decode reads from the offset to the end of SSND or of the bytes;
  // without an SSND chunk it reads nothing.
  const uint64_t stop = std::min<uint64_t>(end, n);
  *frames = first > 0 && stop > first ? static_cast<int64_t>((stop - first) / frame_bytes) : 0;
  return true;
}

}  // namespace orvane::audio
