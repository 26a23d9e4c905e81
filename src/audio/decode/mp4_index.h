// Frames an MP4 track's sample table can deliver, read from FFmpeg's index
// of the track without reading a packet: what bounds the length the headers
// state (the edit list, an iTunes gapless tag, the media duration), which a
// damaged or cut file can overstate.
#pragma once
#include <cstdint>

struct AVFormatContext;

namespace orvane::audio {

// The samples the whole decode of stream `idx` gives: every sample of the
// index that is not marked discarded, up to the first whose bytes lie past
// the end of the input (reading ends there), less the samples before the
// stream's start time.  A sample decodes to the codec's fixed frame (AAC,
// MPEG audio, AC-3: the usual spacing of the samples' timestamps, the
// codec's frame size where they are not stated to the sample) or else to
// its own spacing.  -1 when neither is known.
int64_t mp4_held_frames(const AVFormatContext* fc, int idx);

}  // namespace orvane::audio
