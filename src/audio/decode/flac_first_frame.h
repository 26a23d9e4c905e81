// The rate the first frame of a FLAC stream states in its own header, read
// from the bytes after the metadata blocks.  The frames are the stream: a
// stream info block that states another rate does not make the first frame a
// change of layout.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// The first frame header's rate where it states one of its own (CRC-8
// checked); 0 where it defers to the stream info, or where no whole header
// follows the metadata blocks.  `data` begins with the "fLaC" marker, or
// with an ID3v2 tag in front of it.
int flac_first_frame_rate(const uint8_t* data, size_t n);

// The block size a fixed-size stream's frames are numbered by, as libFLAC
// numbers them: the first frame's own where it is an intact fixed-size
// frame, else the stream info's where its least and largest agree; 0 where
// neither says.
int64_t flac_numbering_block(const uint8_t* data, size_t n);

}  // namespace orvane::audio
