// Frames that FFmpeg's decoder gives for a whole stream, counted from its
// packets without decoding them: for containers whose headers only estimate
// the length (ADTS, Matroska and WebM, lengths from the bit rate, none at
// all).
#pragma once
#include <cstdint>

struct AVFormatContext;

namespace orvane::audio {

// Reads every packet of stream `idx` from the context's current position
// (the start after opening): the samples each one decodes to (from the Opus
// table of contents, the Vorbis block sizes, or a duration that names whole
// samples, else the codec's fixed frame size), less the samples the decoder
// drops at the start and the end.  -1 when a packet does not say.
int64_t count_decoded_frames(AVFormatContext* fc, int idx);

}  // namespace orvane::audio
