// The stream facts of an MP4 file whose headers agree with each other, read
// from its boxes alone: opening it with FFmpeg builds an index of every
// sample (a 10-minute M4A took 4 ms where the boxes take a tenth of that).
// Only the plainest form is taken, where FFmpeg's reading is known to give
// the same: one AAC-LC track of 1024-sample frames in a whole file, no
// fragments, no gapless tag, the media's time scale the sample rate, every
// sample but the last spaced by its frame and every sample's bytes in the
// file, and no edit or one whose length is the table's span after the
// priming it skips (exactly, or rounded up to the movie's time scale; or
// to the nearest over a whole last sample).  Anything else is FFmpeg's.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/buffer.h"

namespace orvane::audio {

// Fills `out` (frames, rate, channels, one stream) and returns true for
// such a file of `n` bytes at `d`; false for any other.
bool mp4_plain_info(const uint8_t* d, size_t n, AudioInfo* out);

}  // namespace orvane::audio
