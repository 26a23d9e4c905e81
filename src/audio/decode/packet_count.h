// Frames that FFmpeg's decoder gives for a whole stream, counted from its
// packets without decoding them: for containers whose headers only estimate
// the length (ADTS, Matroska and WebM, lengths from the bit rate, none at
// all).
#pragma once
#include <cstddef>
#include <cstdint>

struct AVFormatContext;

namespace orvane::audio {

// Reads every packet of stream `idx` from the context's current position
// (the start after opening): the samples each one decodes to (from the Opus
// table of contents, the Vorbis block sizes, the FLAC frame header, a
// duration in ticks no longer than a sample, else the packet's size or the
// codec's fixed frame size), less the samples the decoder drops at the start
// and the end.  -1 when a packet does not say.
int64_t count_decoded_frames(AVFormatContext* fc, int idx);

// The same count for an ADTS stream decoded at `out_rate`, from its frame
// headers alone, over the bytes of the whole file (as the MP3 length is
// walked): a leading ID3v2 tag is skipped, and the walk ends at the first
// bytes that are not a frame (a trailing tag) or at a frame cut short by the
// end of the input, which decodes to nothing.  -1 when no frame is found or
// the rates do not match.
int64_t count_adts_frames(const uint8_t* data, size_t n, int out_rate);

}  // namespace orvane::audio
