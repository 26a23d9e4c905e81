// The pieces of a FLAC stream as its frame headers number them
// (StreamPieces): a cut (`-ss`, segments) and joined streams (`-f concat`).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/decode/stream_pieces.h"

namespace orvane::audio {

// Reads the pieces of the stream `d` holds (from its "fLaC" marker, or an
// ID3v2 tag in front of it; offsets count from `d`).  A frame whose number
// does not follow the one before starts a new piece only where both are
// whole (their CRC-16 holds from header to header): a number that jumps
// after a frame damage cut short is a hole the damage left, and a header
// inside a frame's data is no frame.  The first frame sets the origin only
// where its header is intact right after the metadata (a damaged first
// frame is silence in its place, at sample 0).  `fixed_block` numbers
// fixed-size frames (flac_numbering_block).  The frames are listed (for
// seeks where no count the decoder can seek by holds), after a damaged
// frame each intact one that follows it (whatever its number).  Every byte
// is read: with
// `parallel`, a long stream is searched on the thread pool.
StreamPieces flac_pieces(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel);

// The same from byte `start` on (a frame of the stream), as if the stream
// began there.
StreamPieces flac_pieces_from(const uint8_t* d, size_t n, size_t start, int64_t fixed_block,
                              bool parallel);

// The pieces as flac_pieces reads them as far as the frames that hold the
// stream's first `until` samples (`partial`, with `end` at least `until`),
// for a window that ends there: the bytes are searched up to where those
// samples lie if the stream ran at an even rate from its first frame's
// number to its last one's, with room to spare, and where that falls short
// (or the stream is shorter), to the end.
StreamPieces flac_pieces_until(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel,
                               int64_t until);

}  // namespace orvane::audio
