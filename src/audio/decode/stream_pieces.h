// The pieces of a stream whose frames state their own first sample (FLAC
// frame numbers, WavPack block indexes).  A stream copied out of another
// from a later frame keeps the numbers its frames had there, and one joined
// from several streams (or with a frame removed whole) keeps each piece's
// numbers, which go back or jump where a piece begins.  The stream is its
// frames in the order they come: its first frame is sample 0, and each
// piece follows the one before.  Within a piece, stated samples keep their
// meaning: a frame lost to damage leaves its hole.
#pragma once
#include <cstdint>
#include <vector>

namespace orvane::audio {

// A run of frames numbered one after the other.
struct StreamPiece {
  uint64_t at = 0;    // byte offset of its first frame
  int64_t first = 0;  // the sample that frame states
  int64_t pos = 0;    // where the piece starts in the whole stream
};

struct StreamPieces {
  // Ascending in `at` and `pos`; empty where no frame was found.
  std::vector<StreamPiece> parts;
  // Where the frames of a stream in more than one piece start (byte offset
  // and place in the whole stream, both ascending): a seek goes to the
  // frame itself, as the decoder's own seek by the frames' numbers cannot.
  // Empty where the reader does not list them.
  struct Frame {
    uint64_t at = 0;
    int64_t pos = 0;
  };
  std::vector<Frame> frames;
  // The place after the last frame found; -1 where not known.
  int64_t end = -1;
  // The reading stops short of the stream's end (a window's): `end` is as
  // far as it goes.
  bool partial = false;

  // The stream runs on as one piece: its stated samples are the stream's
  // own moved by `origin()`.
  bool single() const { return parts.size() <= 1; }
  int64_t origin() const { return parts.empty() ? 0 : parts[0].first; }

  // The place in the whole stream of a sample a frame at byte `at` states.
  int64_t place(uint64_t at, int64_t stated) const;
  // A piece after the first starts at byte `at`.
  bool starts_part(uint64_t at) const;
};

}  // namespace orvane::audio
