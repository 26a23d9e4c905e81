// Timestamps for the blocks of a Matroska stream whose ticks are shorter
// than a sample but not whole samples (mkvmerge's 22,674 ns at 44.1 kHz,
// 20,832 ns at 48 kHz): each block's time is rounded on its own, and a file
// appended to another goes on from the first one's stated end, not from the
// samples its blocks decode to.  Where every block states what it decodes
// to, its place in the whole decode is counted from the first block, read
// once without decoding, so that a seek lands by the count instead of
// decoding from the beginning.  So are the packets of Ogg streams joined
// whole, whose granules go on from each stream's stated end.
#pragma once

#include <cstdint>

#include "audio/decode/table_clock.h"

struct AVFormatContext;

namespace orvane::audio {

// Reads the packets of stream `idx` from the context's current position
// (the start after opening), up to the first whose place is more than
// `until` samples after the first block's (the places a seek needs; later
// blocks keep their own times, and frames decoded from them are counted on
// from those before).  Inactive where a block does not say what it
// decodes to, or where a block after the first starts with samples its
// decoder drops.  Where a tick is longer than a sample (FFmpeg's Matroska
// muxer counts milliseconds), the places are counted in samples of the
// stream's rate (TableClock::sample_rate), which the decoder and the
// placing of its frames then take as their time base.
TableClock block_clock(AVFormatContext* fc, int idx, int64_t until);

}  // namespace orvane::audio
