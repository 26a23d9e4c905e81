// The pieces of a WavPack file as its blocks' indexes number them
// (StreamPieces): streams joined, or a block removed whole.
#pragma once
#include <cstddef>
#include <cstdint>

#include "audio/decode/stream_pieces.h"

namespace orvane::audio {

// A frame (from its first block) whose index does not follow the frame
// before starts a new piece where it comes right after that frame's last
// block; after bytes that are no block (damage), the indexes keep their
// places and a jump is the hole the damage left.
StreamPieces wavpack_pieces(const uint8_t* d, size_t n);

}  // namespace orvane::audio
