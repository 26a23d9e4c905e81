// Whether FFmpeg's format probe takes the leading bytes of an input for a
// container (MPEG-TS, MPEG-PS, FLV, ASF and the rest) rather than for bare
// frames of one codec.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// True where FFmpeg's probe, given the first `limit` bytes, names a demuxer
// surely (a score above the one that asks for more bytes) and that demuxer
// is no reader of bare frames (MPEG audio, ADTS, AC-3, E-AC-3).
// Frames found in such an input are its payload, not a stream of their
// own.
bool probe_names_container(const uint8_t* d, size_t n, size_t limit);
// True where the probe names any demuxer surely, one of bare frames too.
bool probe_names_format(const uint8_t* d, size_t n, size_t limit);
// True where the probe, given the first `limit` bytes and no file name,
// guesses any demuxer at all (as FFmpeg opens a caller's bytes: its last
// round takes any guess).
bool probe_guesses_format(const uint8_t* d, size_t n, size_t limit);

}  // namespace orvane::audio
