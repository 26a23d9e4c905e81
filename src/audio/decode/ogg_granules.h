// Ogg streams whose granule positions go below zero (encoded with their
// timestamps moved before zero, `-itsoffset -2`, or cut with `-ss` and
// `-c copy`).  FFmpeg's Ogg demuxer refuses every such Opus page as a
// granule "too huge", so that no packet is decoded, and times such Vorbis
// packets wrongly after a seek.  The positions a stream states are relative
// (it starts at its first sample): FFmpeg is given a copy in which every
// granule of such a stream is moved up by one amount, so that its first
// audio page's packets start at 0, each moved page's checksum made anew
// (a damaged page keeps a wrong one).  The links and their trims are read
// from the bytes as they stand.  Only the streams of the first link are
// looked at.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::audio {

// The copy of the Ogg bytes, or an empty vector where no Vorbis or Opus
// stream of the first link has a granule below zero on its first audio
// page.
std::vector<uint8_t> ogg_granules_raised(const uint8_t* data, size_t n);

}  // namespace orvane::audio
