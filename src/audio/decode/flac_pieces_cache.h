// The pieces of a FLAC file read once per version of the file: info, a
// load and a stream of the same file take one reading of its frames (the
// search reads every byte, some ten times the rest of `info`).
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/decode/stream_pieces.h"

namespace orvane::audio {

// flac_pieces of the bytes `d` (from a mapping of the file open on `fd`,
// where they begin `offset` bytes into the file: after a tag in front, or
// inside a container), kept for the file while its device, inode, size and
// modification and change times stay as they are.  Readings of other
// bytes of one file (another offset or length) are kept apart.  A reading
// of a mapping the file was cut short under is not kept.
StreamPieces flac_file_pieces(int fd, size_t offset, const uint8_t* d, size_t n,
                              int64_t fixed_block, bool parallel);

}  // namespace orvane::audio
