/*
 * Turns the sample number a frame states into its place in the whole stream, by binary search over
 * `parts`, which must ascend in `at`.
 */
#include "audio/decode/stream_pieces.h"

#include <algorithm>

namespace orvane::audio {

int64_t StreamPieces::place(uint64_t at, int64_t stated) const {
  if (parts.empty()) return stated;
  auto it = std::upper_bound(parts.begin(), parts.end(), at,
                             [](uint64_t a, const StreamPiece& p) { return a < p.at; });
  // Bytes before the first piece use its numbering; with first 5000 and pos 2000, stated 5100
  // becomes 2100.
  const StreamPiece& p = it == parts.begin() ? parts.front() : *(it - 1);
  return stated - p.first + p.pos;
}

bool StreamPieces::starts_part(uint64_t at) const {
  auto it = std::lower_bound(parts.begin(), parts.end(), at,
                             [](const StreamPiece& p, uint64_t a) { return p.at < a; });
  return it != parts.end() && it != parts.begin() && it->at == at;
}

}  // namespace orvane::audio
