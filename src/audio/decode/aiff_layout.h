// The frame count of an uncompressed AIFF or AIFF-C file as its samples lie
// in the file.  FFmpeg decodes these files; its stream length comes from the
// COMM chunk, which a damaged SSND chunk (a size or an offset that leaves
// fewer samples, or more) contradicts, while its decode reads the SSND
// chunk.  The count here is what that decode delivers.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// Whole frames from the SSND chunk's first sample (after its offset) to the
// end of the chunk or of the bytes, whichever comes first.  False when `d`
// is no AIFF or AIFF-C file of uncompressed samples with COMM and SSND
// chunks.
bool aiff_frames(const uint8_t* d, size_t n, int64_t* frames);

}  // namespace orvane::audio
