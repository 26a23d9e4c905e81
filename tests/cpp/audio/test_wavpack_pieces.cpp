// The pieces of a WavPack file by its blocks' indexes: a frame whose index
// does not follow the frame before starts a piece where it comes right
// after that frame's blocks, and keeps its place after bytes that are no
// block (a hole the damage left).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "audio/decode/wavpack_pieces.h"

using orvane::audio::wavpack_pieces;
using Bytes = std::vector<uint8_t>;

namespace {

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A block of 64 bytes holding samples [index, index + 1000) of a frame,
// its first and/or last block as flagged.
Bytes block(uint32_t index, bool initial = true, bool final = true) {
  Bytes b(64, 0x11);
  b[0] = 'w', b[1] = 'v', b[2] = 'p', b[3] = 'k';
  put32(b, 4, 64 - 8);
  put32(b, 16, index);
  put32(b, 20, 1000);
  put32(b, 24, (initial ? 0x800u : 0u) | (final ? 0x1000u : 0u));
  return b;
}

std::vector<std::vector<int64_t>> pieces_of(std::initializer_list<Bytes> parts) {
  Bytes d;
  for (const Bytes& p : parts) d.insert(d.end(), p.begin(), p.end());
  std::vector<std::vector<int64_t>> out;
  for (const auto& p : wavpack_pieces(d.data(), d.size()).parts)
    out.push_back({static_cast<int64_t>(p.at), p.first, p.pos});
  return out;
}

}  // namespace

TEST(WavpackPieces, IndexesThatBreakAfterWholeBlocks) {
  using P = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(pieces_of({block(0), block(1000), block(2000)}), (P{{0, 0, 0}}));
  // A cut keeps its first index as the origin; a block removed whole, or a
  // join going back, starts a piece that follows the last.
  EXPECT_EQ(pieces_of({block(5000), block(6000)}), (P{{0, 5000, 0}}));
  EXPECT_EQ(pieces_of({block(0), block(2000), block(3000)}), (P{{0, 0, 0}, {64, 2000, 1000}}));
  EXPECT_EQ(pieces_of({block(0), block(1000), block(0)}), (P{{0, 0, 0}, {128, 0, 2000}}));
  // Two blocks to a frame (more channels): only a frame's first block counts.
  EXPECT_EQ(pieces_of({block(0, true, false), block(0, false, true), block(1000, true, false),
                       block(1000, false, true)}),
            (P{{0, 0, 0}}));
  // After bytes that are no block, a jump is a hole.
  EXPECT_EQ(pieces_of({block(0), Bytes(40, 0x00), block(2000)}), (P{{0, 0, 0}}));
}
