#include "audio/decode/flac_frames.h"

#include <immintrin.h>
#include <string.h>

#include <vector>

#include "audio/decode/packet_samples.h"

namespace orvane::audio {
namespace {

// A byte at a time by table: whole frames are checked where frame numbers
// break, at a few MB/s bit by bit.
struct Crc16Table {
  uint16_t t[256];
  Crc16Table() {
    for (int b = 0; b < 256; ++b) {
      auto c = static_cast<uint16_t>(b << 8);
      for (int k = 0; k < 8; ++k)
        c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x8005 : c << 1);
      t[b] = c;
    }
  }
};
const Crc16Table kCrc16;

uint16_t crc16_step(uint16_t c, uint8_t b) {
  return static_cast<uint16_t>(c << 8) ^ kCrc16.t[(c >> 8) ^ b];
}

// Whether the bytes from `from` form a whole intact frame that ends at one
// of `ends` (ascending, all past `from`) or at `n`.
bool whole_frame_from(const uint8_t* p, size_t from, size_t n, const std::vector<size_t>& ends) {
  uint16_t c = 0;
  size_t e = 0;
  while (e < ends.size() && ends[e] <= from) ++e;
  for (size_t i = from; i < n; ++i) {
    if (e < ends.size() && ends[e] == i) {
      if (c == 0) return true;
      ++e;
    }
    c = crc16_step(c, p[i]);
  }
  return c == 0;
}

}  // namespace

FlacFrameAt flac_frame_at(const uint8_t* d, size_t n, int64_t fixed_block) {
  FlacFrameAt out;
  const FlacFrameHead h = flac_frame_head(d, n);
  const bool fixed = n > 1 && d[1] == 0xF8;
  // The coded number is UTF-8-like: up to 6 bytes for a frame number, 7
  // for a sample number.
  if (h.block == 0 || h.number_ones == 1 || h.number_ones > (fixed ? 6 : 7)) return out;
  const int rate = d[2] & 0x0F;
  if (rate == 15 || (d[3] >> 4) >= 11 || ((d[3] >> 1) & 7) == 3 || (d[3] & 1)) return out;
  const size_t rate_at = h.after_block;
  const size_t p = rate_at + (rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0);
  if (p + 1 > n) return out;
  if (flac_crc8(d, p) != d[p]) return out;
  const int ones = h.number_ones;
  int64_t number = ones == 0 ? d[4] : d[4] & (0xFF >> (ones + 1));
  for (int i = 1; i < ones; ++i) {
    if ((d[4 + i] & 0xC0) != 0x80) return out;
    number = number << 6 | (d[4 + i] & 0x3F);
  }
  // Rate codes 1-11 name a rate; 12 states kHz, 13 Hz, 14 tens of Hz.
  static constexpr int kRates[12] = {0,     88200, 176400, 192000, 8000,  16000,
                                     22050, 24000, 32000,  44100,  48000, 96000};
  if (rate < 12) out.rate = kRates[rate];
  else if (rate == 12) out.rate = d[rate_at] * 1000;
  else out.rate = (d[rate_at] << 8 | d[rate_at + 1]) * (rate == 13 ? 1 : 10);
  // Channel assignments 0-7 are 1 to 8 independent channels, 8-10 the
  // stereo pairs coded as one side and another; sample size code 0 defers
  // to the stream info, 3 is reserved (refused above).
  static constexpr int kBits[8] = {0, 8, 12, 0, 16, 20, 24, 32};
  const int assignment = d[3] >> 4;
  out.channels = assignment < 8 ? assignment + 1 : 2;
  out.bits = kBits[(d[3] >> 1) & 7];
  out.block = h.block;
  out.fixed = fixed;
  out.first = fixed ? number * (fixed_block > 0 ? fixed_block : h.block) : number;
  return out;
}

size_t flac_next_sync(const uint8_t* d, size_t n, size_t i) {
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i mask = _mm256_set1_epi8(static_cast<char>(0xFE));
  const __m256i sync = _mm256_set1_epi8(static_cast<char>(0xF8));
  for (; i + 33 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i + 1));
    const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(a, ones),
                                         _mm256_cmpeq_epi8(_mm256_and_si256(b, mask), sync));
    const auto m = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
    if (m) return i + static_cast<size_t>(__builtin_ctz(m));
  }
  for (; i + 1 < n; ++i)
    if (flac_sync_at(d, i, n)) return i;
  return n;
}

size_t flac_frame_from(const uint8_t* d, size_t n, size_t from, int64_t after, int64_t fixed_block) {
  for (size_t i = flac_next_sync(d, n, from); i < n; i = flac_next_sync(d, n, i + 1)) {
    const int64_t first = flac_frame_at(d + i, n - i, fixed_block).first;
    if (first >= after && first - after <= kFlacMaxGap) return i;
  }
  return n;
}

FlacLastFrame flac_last_frame(const uint8_t* d, size_t n, int64_t fixed_block) {
  FlacLastFrame out{n, FlacFrameAt{}};
  const size_t lo = n > kFlacTailSearch ? n - kFlacTailSearch : 0;
  // Back from one 0xFF byte to the one before it.
  for (size_t end = n; end > lo;) {
    const void* hit = memrchr(d + lo, 0xFF, end - lo);
    if (!hit) break;
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    end = at;
    if (!flac_sync_at(d, at, n)) continue;
    const FlacFrameAt h = flac_frame_at(d + at, n - at, fixed_block);
    if (h.first >= 0) return FlacLastFrame{at, h};
  }
  return out;
}

uint16_t flac_crc16(const uint8_t* p, size_t n) {
  uint16_t c = 0;
  for (size_t i = 0; i < n; ++i) c = crc16_step(c, p[i]);
  return c;
}

FlacPacketFrame flac_packet_frame(const uint8_t* p, size_t n, int64_t fixed_block) {
  const FlacFrameAt head = flac_frame_at(p, n, fixed_block);
  FlacPacketFrame out{n, head.first};
  // Later intact headers whose block can follow the first frame's.
  const int64_t after = head.first >= 0 ? head.first + head.block : 0;
  std::vector<size_t> cuts;
  for (size_t i = flac_frame_from(p, n, 1, after, fixed_block); i < n;
       i = flac_frame_from(p, n, i + 1, after, fixed_block))
    cuts.push_back(i);
  if (cuts.empty()) return out;
  // The first frame ends at a cut where its own checksum says so.
  if (head.first >= 0) {
    uint16_t c = 0;
    size_t e = 0;
    for (size_t i = 0; i < n && e < cuts.size(); ++i) {
      if (cuts[e] == i) {
        if (c == 0) return out.bytes = i, out;
        ++e;
      }
      c = crc16_step(c, p[i]);
    }
  }
  // Else the first frame is damaged (or runs on into bytes that are no
  // frame): cut before the first later frame that is whole.
  for (size_t cut : cuts)
    if (whole_frame_from(p, cut, n, cuts)) return out.bytes = cut, out;
  return out;
}

}  // namespace orvane::audio
