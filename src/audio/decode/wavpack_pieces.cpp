#include "audio/decode/wavpack_pieces.h"

#include "audio/decode/byte_order.h"
#include "audio/decode/packet_count.h"

namespace orvane::audio {

StreamPieces wavpack_pieces(const uint8_t* d, size_t n) {
  constexpr uint32_t kInitial = 0x800;
  StreamPieces out;
  int64_t next = 0;    // the index the next frame follows on at
  bool damage = false;  // bytes that are no block since the last frame
  for (size_t pos = 0; pos + 32 <= n;) {
    const size_t size = wavpack_block_bytes(d, pos, n);
    if (size == 0 || size > n - pos) {
      damage = true;
      ++pos;  // the next block's mark
      continue;
    }
    if (le32(d + pos + 24) & kInitial) {
      const int64_t first = le32(d + pos + 16), samples = le32(d + pos + 20);
      if (out.parts.empty()) {
        out.parts.push_back(StreamPiece{pos, first, 0});
      } else if (first != next && !damage) {
        const StreamPiece& p = out.parts.back();
        out.parts.push_back(StreamPiece{pos, first, next - p.first + p.pos});
      }
      next = first + samples;
      damage = false;
    }
    pos += size;
  }
  return out;
}

}  // namespace orvane::audio
