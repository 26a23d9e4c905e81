// The frame count of an uncompressed AIFF or AIFF-C file as its samples lie
// in the file.  FFmpeg decodes these files; its stream length comes from the
// COMM chunk's count, which a damaged header contradicts, while its decode
// reads the SSND chunk its own walk over the chunks finds (bounded by the
// FORM size, stopped by a COMM chunk after SSND) with the frame size the
// COMM chunk gives (8 bits for a sample size of 0).  The count here follows
// that walk: what the decode delivers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// Whole frames from the SSND chunk's first sample (after its offset) to the
// end of the chunk or of the bytes, whichever comes first; 0 when the walk
// finds no SSND chunk.  False when `d` is no AIFF or AIFF-C file of
// uncompressed samples with a COMM chunk, or one FFmpeg refuses.
bool aiff_frames(const uint8_t* d, size_t n, int64_t* frames);

}  // namespace orvane::audio
