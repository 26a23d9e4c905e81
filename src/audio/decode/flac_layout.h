// The layout of a FLAC stream as every road reads it (StreamPieces): where
// the stream's own index vouches for its frames, from that index and the
// frames after its last point, else from every frame header.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/decode/stream_pieces.h"

namespace orvane::audio {

// The pieces of the stream `d` holds, as flac_pieces reads them.  Where
// the stream info states a total, the first frame right after the metadata
// is intact and numbered 0, and the last point of a seek table names the
// frame at its offset (an intact header that states the point's sample),
// only the frames after that point are searched: the stream is one piece to
// the stated total where they run on from the point and end there.  The
// encoder that wrote the table wrote the frames it points to; a stream copy
// drops the table, and a join, a cut or a frame removed before a point
// moves the frame at its offset.  The stream info alone vouches for
// nothing: FFmpeg's stream copy keeps the first file's, so that a file
// joined with its own cut states the first file's total, starts at frame 0
// and ends where that total does.  Nor do headers read here and there: a
// frame states no size, so a frame removed or repeated, or a stretch cut
// out, between two headers read fits the bytes between them (the stream
// info's smallest and largest frame bound their count only to within
// several frames, and a silent frame takes a few bytes), while the CLI
// decodes every frame there is.  Elsewhere every frame header is read
// (flac_pieces); with `until` >= 0, as far as the frames that hold the
// first `until` samples (flac_pieces_until: a window that ends there).
StreamPieces flac_layout(const uint8_t* d, size_t n, int64_t fixed_block, bool parallel,
                         int64_t until = -1);

}  // namespace orvane::audio
