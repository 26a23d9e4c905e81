#include "audio/decode/flac_pieces.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/flac_first_frame.h"
#include "audio/decode/flac_frames.h"

namespace orvane::audio {
namespace {

// How far a frame may reach: 65,535 samples of 8 channels of 32 bits stored
// verbatim, with room for the headers.
constexpr size_t kMaxFrameBytes = size_t{1} << 22;

// The next byte at or after `i` that starts a frame sync; `n` where none does.
size_t next_sync(const uint8_t* d, size_t n, size_t i) {
  while (i + 1 < n) {
    const void* hit = std::memchr(d + i, 0xFF, n - 1 - i);
    if (!hit) return n;
    i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    if ((d[i + 1] & 0xFE) == 0xF8) return i;
    ++i;
  }
  return n;
}

struct Head {
  size_t at = 0;
  int64_t first = -1, block = 0;
  int64_t next() const { return first + block; }
};

Head head_at(const uint8_t* d, size_t n, size_t at, int64_t fixed_block) {
  const FlacFrameAt h = flac_frame_at(d + at, n - at, fixed_block);
  return Head{at, h.first, h.block};
}

// The frame at `h` is whole: its CRC-16 holds up to the next header that
// follows it in number, or up to the end of the bytes.
bool whole_from(const uint8_t* d, size_t n, const Head& h, int64_t fixed_block) {
  const size_t limit = std::min(n, h.at + kMaxFrameBytes);
  for (size_t i = next_sync(d, limit, h.at + 1); i < limit; i = next_sync(d, limit, i + 1))
    if (head_at(d, n, i, fixed_block).first == h.next()) return flac_crc16(d + h.at, i - h.at) == 0;
  return limit == n && flac_crc16(d + h.at, n - h.at) == 0;
}

}  // namespace

StreamPieces flac_pieces(const uint8_t* d, size_t n, int64_t fixed_block) {
  StreamPieces out;
  const size_t start = flac_frames_at(d, n);
  if (start == 0) return out;
  Head cur = head_at(d, n, start, fixed_block);
  if (cur.first < 0) {
    // A damaged first frame keeps sample 0; numbering goes on from the
    // first intact header.
    out.parts.push_back(StreamPiece{start, 0, 0});
    size_t i = next_sync(d, n, start + 1);
    for (; i < n; i = next_sync(d, n, i + 1))
      if ((cur = head_at(d, n, i, fixed_block)).first >= 0) break;
    if (i >= n) return out;
  } else {
    out.parts.push_back(StreamPiece{start, cur.first, 0});
  }
  for (size_t i = next_sync(d, n, cur.at + 1); i < n; i = next_sync(d, n, i + 1)) {
    const Head h = head_at(d, n, i, fixed_block);
    if (h.first < 0) continue;
    if (h.first == cur.next()) {
      cur = h;
      continue;
    }
    // Numbers that go back or jump: a frame of its own only where whole
    // (else a header inside a frame's data), a new piece only where the
    // frame before ends whole right here (else a hole damage left).
    if (!whole_from(d, n, h, fixed_block)) continue;
    if (flac_crc16(d + cur.at, i - cur.at) == 0) {
      const StreamPiece& p = out.parts.back();
      out.parts.push_back(StreamPiece{i, h.first, cur.next() - p.first + p.pos});
    }
    cur = h;
  }
  return out;
}

}  // namespace orvane::audio
