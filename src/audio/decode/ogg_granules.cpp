/*
 * Takes each affected stream's start from ogg_first_pages, then walks a copy of the bytes and adds
 * the opposite amount to that stream's granules. The walk stops where a next link begins. With
 * nothing to raise, no copy is made.
 */
#include "audio/decode/ogg_granules.h"

#include "audio/decode/byte_order.h"
#include "audio/decode/ogg_links.h"
#include "audio/decode/ogg_page.h"


namespace orvane::audio {
namespace {

constexpr uint8_t kBos = 0x02;
// Far beyond any real stream's start.
constexpr int64_t kMaxRaise = int64_t{1} << 52;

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
  OggPage pg;
  for (size_t pos = 0; pos < n;) {
    if (!ogg_page_at(o, n, pos, pg)) {
      pos = ogg_resync(o, n, pos + 1);
      continue;
    }
    if (!(pg.flags & kBos)) heads = false;
    else if (!heads) break;  // a next link
    for (const Raise& r : raises) {
      // A granule of -1 marks a page on which no packet ends, not a position.
      if (r.serial != pg.serial || pg.granule == -1) continue;
      uint8_t* p = o + pos;
      // Tested before the granule changes, since the checksum covers those bytes.
      const bool intact = ogg_page_crc(p, pg.size) == be32(p + 22);
      // A first page at -95040 holding 960 samples starts at -96000: `by` is 96000, its granule
      // becomes 960.
      const uint64_t g = static_cast<uint64_t>(pg.granule + r.by);
      for (int b = 0; b < 8; ++b) p[6 + b] = static_cast<uint8_t>(g >> (8 * b));
      if (intact) {
        const uint32_t c = ogg_page_crc(p, pg.size);
        // Highest byte first, matching the be32 read above.
        for (int b = 0; b < 4; ++b) p[22 + b] = static_cast<uint8_t>(c >> (8 * (3 - b)));
      }
    }
    pos += pg.size;
  }
  return out;
}

}  // namespace orvane::audio
