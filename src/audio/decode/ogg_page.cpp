/*
 * Parses Ogg pages in place: a page keeps pointers into the caller's bytes, which must outlive it.
 * Parsing checks bounds but not the checksum, a separate call on a page already parsed. The search
 * matches the capture pattern alone, so a hit must still be parsed.
 */
#include "audio/decode/ogg_page.h"

#include "audio/decode/byte_order.h"

extern "C" {
#include <libavutil/crc.h>
}

#include <cstring>

namespace orvane::audio {

bool ogg_page_at(const uint8_t* d, size_t n, size_t pos, OggPage& pg) {
  if (pos + kOggPageHeader > n || std::memcmp(d + pos, "OggS", 4) != 0 || d[pos + 4] != 0)
    return false;
  pg.pos = pos;
  pg.flags = d[pos + 5];
  pg.granule = static_cast<int64_t>(le64(d + pos + 6));
  pg.serial = le32(d + pos + 14);
  pg.sequence = le32(d + pos + 18);
  pg.segments = d[pos + 26];
  // The lacing table must fit before the sum below reads it; a false return from here on leaves pg
  // partly overwritten.
  if (pos + kOggPageHeader + pg.segments > n) return false;
  pg.lacing = d + pos + kOggPageHeader;
  size_t body = 0;
  for (int i = 0; i < pg.segments; ++i) body += pg.lacing[i];
  pg.size = kOggPageHeader + pg.segments + body;
  if (pos + pg.size > n) return false;
  pg.body = pg.lacing + pg.segments;
  return true;
}

uint32_t ogg_page_crc(const uint8_t* p, size_t size) {
  static const uint8_t kZeros[4] = {};
  const AVCRC* t = av_crc_get_table(AV_CRC_32_IEEE);
  // The checksum field is bytes 22 to 25, so size must be at least 26.
  uint32_t crc = av_crc(t, 0, p, 22);
  crc = av_crc(t, crc, kZeros, 4);
  return av_crc(t, crc, p + 26, size - 26);
}

bool ogg_page_intact(const OggPage& pg) {
  const uint8_t* p = pg.lacing - kOggPageHeader;
  // (The table runs most significant byte first: its result is the field
  // read the other way round.)
  return ogg_page_crc(p, pg.size) == be32(p + 22);
}

size_t ogg_resync(const uint8_t* d, size_t n, size_t pos) {
  while (pos + 4 <= n) {
    const void* hit = std::memchr(d + pos, 'O', n - pos);
    if (!hit) return n;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
    if (pos + 4 <= n && std::memcmp(d + pos, "OggS", 4) == 0) return pos;
    // Moving one byte on still finds the page in "OOggS".
    ++pos;
  }
  return n;
}

}  // namespace orvane::audio
