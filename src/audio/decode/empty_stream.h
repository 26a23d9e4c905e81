// Files that describe an audio stream but hold none of its samples, which
// FFmpeg's demuxers do not open: they read on for a first packet (Ogg pages
// of headers alone, Matroska or WebM without a cluster) or take a stated
// length of 0 for damage (TTA).  Such a file is what a writer of those
// formats makes of an empty stream; it reads as empty on every road.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

struct EmptyStream {
  int channels = 0;
  int samplerate = 0;  // the decoder's (Opus 48 kHz)
};

// True when the bytes are such a file whole (nothing cut off, nothing after
// it but a trailing tag where the format has one), with the first audio
// stream's channels and rate in `out`.
bool empty_stream(const uint8_t* data, size_t n, EmptyStream* out);

}  // namespace orvane::audio
