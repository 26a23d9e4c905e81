// The rate the first frame of a FLAC stream states in its own header, read
// from the bytes after the metadata blocks.  The frames are the stream: a
// stream info block that states another rate does not make the first frame a
// change of layout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/decode/flac_frames.h"

namespace orvane::audio {

// Where the first frame begins, past the metadata blocks; 0 where they run
// past the bytes.  `data` as for flac_first_frame.
size_t flac_frames_at(const uint8_t* data, size_t n);

// The first frame's header (CRC-8 checked; `first` -1 where no whole header
// follows the metadata blocks).  `data` begins with the "fLaC" marker, or
// with an ID3v2 tag in front of it.
FlacFrameAt flac_first_frame(const uint8_t* data, size_t n);

// The first frame header's rate where it states one of its own; 0 where it
// defers to the stream info, or where there is no whole header.
inline int flac_first_frame_rate(const uint8_t* data, size_t n) {
  const FlacFrameAt h = flac_first_frame(data, n);
  return h.first >= 0 ? h.rate : 0;
}

// Restates the channels and sample size of a stream info as the frame
// `first` states them; `layout` is the stream info's body from its byte 10
// (the 4 bytes that hold the rate, channels, sample size and the top of the
// length).  The frames are what a decoder decodes: a stream info that
// states other channels (or another sample size) had made the built-in
// reader stop at the first frame with nothing and FFmpeg's decoder mix
// stereo frames into one channel (or refuse every frame).  Returns whether
// anything changed.
bool flac_restate_layout(uint8_t* layout, const FlacFrameAt& first);

// The total the stream info states (its 36-bit count of samples); 0 where
// it states none (a stream written to a pipe) or is not the first block.
int64_t flac_stated_total(const uint8_t* data, size_t n);

// The largest frame the stream info states, in bytes; 0 where it states
// none (unknown to the encoder) or is not the first block.
uint64_t flac_largest_frame(const uint8_t* data, size_t n);

// The block size a fixed-size stream's frames are numbered by, as libFLAC
// numbers them: the first frame's own where it is an intact fixed-size
// frame, else the stream info's where its least and largest agree; 0 where
// neither says.
int64_t flac_numbering_block(const uint8_t* data, size_t n);

}  // namespace orvane::audio
