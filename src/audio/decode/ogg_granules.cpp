#include "audio/decode/ogg_granules.h"

#include "audio/decode/byte_order.h"
#include "audio/decode/ogg_links.h"

extern "C" {
#include <libavutil/crc.h>
}

#include <cstring>

namespace orvane::audio {
namespace {

constexpr size_t kPageHeader = 27;
constexpr uint8_t kBos = 0x02;
// Far beyond any real stream's start.
constexpr int64_t kMaxRaise = int64_t{1} << 52;

struct Page {
  size_t size = 0;
  uint8_t flags = 0;
  int64_t granule = -1;
  uint32_t serial = 0;
};

bool page_at(const uint8_t* d, size_t n, size_t pos, Page& pg) {
  if (pos + kPageHeader > n || std::memcmp(d + pos, "OggS", 4) != 0 || d[pos + 4] != 0)
    return false;
  const int segments = d[pos + 26];
  if (pos + kPageHeader + segments > n) return false;
  size_t body = 0;
  for (int i = 0; i < segments; ++i) body += d[pos + kPageHeader + i];
  pg.size = kPageHeader + segments + body;
  pg.flags = d[pos + 5];
  pg.granule = static_cast<int64_t>(le64(d + pos + 6));
  pg.serial = le32(d + pos + 14);
  return pos + pg.size <= n;
}

// CRC-32 of the page with its checksum field read as zeros (the table runs
// most significant byte first: the field holds it big-endian).
uint32_t page_crc(const uint8_t* p, size_t size) {
  static const uint8_t kZeros[4] = {};
  const AVCRC* t = av_crc_get_table(AV_CRC_32_IEEE);
  uint32_t crc = av_crc(t, 0, p, 22);
  crc = av_crc(t, crc, kZeros, 4);
  return av_crc(t, crc, p + 26, size - 26);
}

}  // namespace

std::vector<uint8_t> ogg_granules_raised(const uint8_t* d, size_t n) {
  std::vector<uint8_t> out;
  struct Raise {
    uint32_t serial;
    int64_t by;
  };
  std::vector<Raise> raises;
  for (const OggFirstPage& f : ogg_first_pages(d, n))
    if (f.granule < 0 && f.start > -kMaxRaise) raises.push_back({f.serial, -f.start});
  if (raises.empty()) return out;
  out.assign(d, d + n);
  uint8_t* o = out.data();
  bool heads = true;
  Page pg;
  for (size_t pos = 0; pos < n;) {
    if (!page_at(o, n, pos, pg)) {
      const void* next = pos + 1 < n ? std::memchr(o + pos + 1, 'O', n - pos - 1) : nullptr;
      pos = next ? static_cast<size_t>(static_cast<const uint8_t*>(next) - o) : n;
      continue;
    }
    if (!(pg.flags & kBos)) heads = false;
    else if (!heads) break;  // a next link
    for (const Raise& r : raises) {
      if (r.serial != pg.serial || pg.granule == -1) continue;
      uint8_t* p = o + pos;
      const bool intact = page_crc(p, pg.size) == be32(p + 22);
      const uint64_t g = static_cast<uint64_t>(pg.granule + r.by);
      for (int b = 0; b < 8; ++b) p[6 + b] = static_cast<uint8_t>(g >> (8 * b));
      if (intact) {
        const uint32_t c = page_crc(p, pg.size);
        for (int b = 0; b < 4; ++b) p[22 + b] = static_cast<uint8_t>(c >> (8 * (3 - b)));
      }
    }
    pos += pg.size;
  }
  return out;
}

}  // namespace orvane::audio
