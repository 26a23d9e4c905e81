// One Ogg page read in place from a file or buffer: its header fields, its
// lacing and body, its checksum, and the search for the next page.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// Bytes of a page header before its lacing values.
constexpr size_t kOggPageHeader = 27;

struct OggPage {
  size_t pos = 0, size = 0;
  uint8_t flags = 0;
  int64_t granule = -1;
  uint32_t serial = 0;
  uint32_t sequence = 0;
  const uint8_t* lacing = nullptr;
  int segments = 0;
  const uint8_t* body = nullptr;
};

// The page at `pos`, or false when none starts there or it runs past the end.
bool ogg_page_at(const uint8_t* d, size_t n, size_t pos, OggPage& pg);
// CRC-32 of the `size` bytes of the page at `p` with its checksum field read
// as zeros, as the field holds it (FFmpeg's demuxer checks it so before it
// takes a page).
uint32_t ogg_page_crc(const uint8_t* p, size_t size);
// Whether the page's checksum holds.
bool ogg_page_intact(const OggPage& pg);
// Where the next page's capture pattern starts at or after `pos`, or n.
size_t ogg_resync(const uint8_t* d, size_t n, size_t pos);

}  // namespace orvane::audio
