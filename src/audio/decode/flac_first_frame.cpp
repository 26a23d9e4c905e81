#include "audio/decode/flac_first_frame.h"

#include "audio/decode/flac_frames.h"
#include "audio/probe.h"

namespace orvane::audio {
namespace {

// Where the first frame begins, past the metadata blocks (0 where they
// run past the bytes), and the stream info's fixed block size (0 where its
// least and largest differ, or where it is not the first block).
size_t first_frame_at(const uint8_t* d, size_t n, int64_t* stated_block) {
  *stated_block = 0;
  size_t p = front_tags_size(d, n) + 4;  // past the marker
  // The metadata blocks: a flag and type byte and a 24-bit length each,
  // the last one flagged; the stream info's sizes lead its body.
  if (p + 8 <= n && (d[p] & 0x7F) == 0) {
    const int64_t least = d[p + 4] << 8 | d[p + 5], largest = d[p + 6] << 8 | d[p + 7];
    if (least == largest) *stated_block = largest;
  }
  for (;;) {
    if (p + 4 > n) return 0;
    const bool last = d[p] & 0x80;
    p += 4 + (size_t{d[p + 1]} << 16 | size_t{d[p + 2]} << 8 | d[p + 3]);
    if (last) break;
  }
  return p < n ? p : 0;
}

}  // namespace

size_t flac_frames_at(const uint8_t* d, size_t n) {
  int64_t stated = 0;
  return d ? first_frame_at(d, n, &stated) : 0;
}

int64_t flac_numbering_block(const uint8_t* d, size_t n) {
  if (!d) return 0;
  int64_t stated = 0;
  const size_t p = first_frame_at(d, n, &stated);
  if (p == 0) return stated;
  const FlacFrameAt h = flac_frame_at(d + p, n - p, 0);
  return h.first >= 0 && h.fixed ? h.block : stated;
}

int64_t flac_stated_total(const uint8_t* d, size_t n) {
  if (!d) return 0;
  // The stream info's body follows the marker and its block header; the
  // count is the low 4 bits of its byte 13 and bytes 14-17.
  const size_t p = front_tags_size(d, n) + 4;
  if (p + 4 + 18 > n || (d[p] & 0x7F) != 0) return 0;
  const uint8_t* b = d + p + 4;
  return int64_t{b[13] & 0x0F} << 32 | int64_t{b[14]} << 24 | int64_t{b[15]} << 16 |
         int64_t{b[16]} << 8 | b[17];
}

uint64_t flac_largest_frame(const uint8_t* d, size_t n) {
  if (!d) return 0;
  const size_t p = front_tags_size(d, n) + 4;
  if (p + 4 + 10 > n || (d[p] & 0x7F) != 0) return 0;
  const uint8_t* b = d + p + 4;
  return uint64_t{b[7]} << 16 | uint64_t{b[8]} << 8 | b[9];
}

FlacFrameAt flac_first_frame(const uint8_t* d, size_t n) {
  if (!d) return FlacFrameAt{};
  int64_t stated = 0;
  const size_t p = first_frame_at(d, n, &stated);
  if (p == 0) return FlacFrameAt{};
  return flac_frame_at(d + p, n - p, 0);
}

bool flac_restate_layout(uint8_t* b, const FlacFrameAt& first) {
  if (first.first < 0 || first.channels < 1) return false;
  // Bits 3-1 of byte 2 hold the channels less one, bit 0 and the top four
  // of byte 3 the sample size less one.
  const int channels = ((b[2] >> 1) & 7) + 1;
  const int bits = ((b[2] & 1) << 4 | b[3] >> 4) + 1;
  const int want_bits = first.bits > 0 ? first.bits : bits;
  if (channels == first.channels && bits == want_bits) return false;
  const int c = first.channels - 1, s = want_bits - 1;
  b[2] = static_cast<uint8_t>((b[2] & 0xF0) | c << 1 | s >> 4);
  b[3] = static_cast<uint8_t>((b[3] & 0x0F) | (s & 0x0F) << 4);
  return true;
}

}  // namespace orvane::audio
