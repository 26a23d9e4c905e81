// The parts of a FLAC stream as its frame headers number them.  A stream
// copied out of another from a later frame (`-ss`, segments) keeps the
// numbers its frames had there, and one joined from several streams keeps
// each piece's numbers, which go back or jump where a piece begins.  The
// stream is its frames in the order they come: its first frame is sample
// 0, and each piece follows the one before.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane::audio {

// A run of frames numbered one after the other.
struct FlacPart {
  uint64_t at = 0;    // byte offset of its first frame header
  int64_t first = 0;  // the sample that header states
  int64_t pos = 0;    // where the part starts in the whole stream
};

struct FlacLayout {
  // Ascending in `at`; empty where no frame header follows the metadata.
  std::vector<FlacPart> parts;

  // The stream starts where its first frame states, and runs on as one
  // piece: stated samples are the stream's own moved by `origin()`.
  bool single() const { return parts.size() <= 1; }
  int64_t origin() const { return parts.empty() ? 0 : parts[0].first; }

  // The place in the whole stream of a sample a frame at byte `at` states.
  int64_t place(uint64_t at, int64_t stated) const;
  // A piece after the first starts at byte `at`.
  bool starts_part(uint64_t at) const;
  // The stated sample (of the part holding whole-stream sample `pos`) and
  // that part; for a single part, `pos` + origin.
  int64_t stated_of(int64_t pos) const;
};

// Reads the parts of the stream `d` holds (from its "fLaC" marker, or an
// ID3v2 tag in front of it; offsets count from `d`).  A frame whose number
// does not follow the one before starts a new part only where both are
// whole (their CRC-16 holds from header to header): a number that jumps
// after a frame damage cut short is a hole the damage left, and a header
// inside a frame's data is no frame.  The first frame sets the origin only
// where its header is intact right after the metadata (a damaged first
// frame is silence in its place, at sample 0).  `fixed_block` numbers
// fixed-size frames (flac_numbering_block).
FlacLayout flac_layout(const uint8_t* d, size_t n, int64_t fixed_block);

}  // namespace orvane::audio
