#include "audio/decode/flac_first_frame.h"

#include "audio/decode/flac_frames.h"
#include "audio/decode/packet_samples.h"
#include "audio/probe.h"

namespace orvane::audio {
namespace {

// Bytes of the coded frame or sample number that begins with `b`; 0 when
// `b` cannot begin one.
size_t coded_number_bytes(unsigned b) {
  if (b < 0x80) return 1;
  for (size_t k = 2; k <= 7; ++k)
    if ((b >> (7 - k)) == (0xFFu >> (7 - k) & ~1u)) return k;
  return 0;
}

// Where the first frame begins, past the metadata blocks (0 where they
// run past the bytes), and the stream info's fixed block size (0 where its
// least and largest differ, or where it is not the first block).
size_t first_frame_at(const uint8_t* d, size_t n, int64_t* stated_block) {
  *stated_block = 0;
  size_t p = id3v2_size(d, n) + 4;  // past the marker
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

int64_t flac_numbering_block(const uint8_t* d, size_t n) {
  if (!d) return 0;
  int64_t stated = 0;
  const size_t p = first_frame_at(d, n, &stated);
  if (p == 0) return stated;
  const FlacFrameAt h = flac_frame_at(d + p, n - p, 0);
  return h.first >= 0 && h.fixed ? h.block : stated;
}

int flac_first_frame_rate(const uint8_t* d, size_t n) {
  static const int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                 22050, 24000, 32000,  44100,  48000, 96000};
  if (!d) return 0;
  int64_t stated = 0;
  const size_t p = first_frame_at(d, n, &stated);
  if (p == 0) return 0;
  if (p + 6 > n || d[p] != 0xFF || (d[p + 1] & 0xFE) != 0xF8) return 0;
  const uint8_t* h = d + p;
  const int block_code = h[2] >> 4, rate_code = h[2] & 0x0F;
  if (rate_code == 0 || rate_code == 15) return 0;
  const size_t num = coded_number_bytes(h[4]);
  if (num == 0) return 0;
  size_t len = 4 + num;
  len += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
  const size_t rate_at = len;
  len += rate_code == 12 ? 1 : rate_code >= 13 ? 2 : 0;
  if (p + len + 1 > n || flac_crc8(h, len) != h[len]) return 0;
  if (rate_code < 12) return kRates[rate_code];
  if (rate_code == 12) return h[rate_at] * 1000;
  const int v = h[rate_at] << 8 | h[rate_at + 1];
  return rate_code == 13 ? v : v * 10;
}

}  // namespace orvane::audio
