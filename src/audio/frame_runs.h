// Runs of bare audio frames (MPEG audio, ADTS, AC-3 and E-AC-3) that a
// format guess from a frame's first bytes must be confirmed by: where such a
// run begins and whether its frames follow each other.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

enum class FrameKind { Mpeg, Adts, Ac3 };

// Bytes that are no frame looked through for the next frame, in front of a
// stream (junk) or inside it (damage): past this many a stream has ended,
// so that a file of random or zero bytes behind one header is refused
// without a walk of the whole of it.
constexpr size_t kMaxJunk = size_t{1} << 20;

// True when frames of `kind` chain from d[p]: four in a row, each header
// where the one before ends and of its layout (MPEG version, layer and rate;
// ADTS rate), or fewer that run up to the end of the input (the last one
// whole or cut short by it).  Two sync bytes alone are no stream: a stray
// 0xFF in front of ADTS frames reads as an MPEG audio sync.
bool frames_chain(FrameKind kind, const uint8_t* d, size_t n, size_t p);

// Where bytes that are no frame (junk, up to `limit` of them) stand in
// front of bare ADTS or AC-3 frames that make the rest of the input: at
// least two whole frames in a row from there on, to the end of the input or
// to bytes after which no frame follows (a trailing tag).  `n` when there is
// no such run; 0 when the frames begin at the first byte.
size_t bare_frames_start(const uint8_t* d, size_t n, size_t limit);

// Where a stream of bare ADTS or AC-3 frames that begins at d[0] ends:
// frame after frame, past bytes that are none where frames go on within
// kMaxJunk of them (damage), to the end of the input or of the last whole
// frame before bytes in which none is found (junk, zeros, random bytes),
// which no decoder is to be given.  A last frame the end cuts short and a
// trailing tag stay in (`n`).  `n` too where d[0] begins no such frame.
size_t bare_frames_end(const uint8_t* d, size_t n);

// The first place in [from, from + limit) where MPEG audio frames chain
// (frames_chain), `n` when there is none.
size_t mpeg_frames_start(const uint8_t* d, size_t n, size_t from, size_t limit);

}  // namespace orvane::audio
