// Samples that one encoded packet decodes to, read from its first bytes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// An Opus packet at 48 kHz, from its table of contents; 0 for a packet too
// short to say.
int64_t opus_packet_samples(const uint8_t* p, size_t n);

// The start of a FLAC frame header: its block size (0 when the bytes hold
// no header that says), the leading one bits of its coded frame or sample
// number (capped at 7) and where the fields after the block size begin.
struct FlacFrameHead {
  int64_t block = 0;
  int number_ones = 0;
  size_t after_block = 0;
};
FlacFrameHead flac_frame_head(const uint8_t* p, size_t n);

// A FLAC frame, from the block size of its header; 0 when the header does
// not say.
inline int64_t flac_frame_samples(const uint8_t* p, size_t n) { return flac_frame_head(p, n).block; }

// An MPEG audio packet as FFmpeg's decoder takes it, a frame at a time:
// leading zero bytes are skipped, and a packet that then begins with an
// ID3v1 tag or with bytes that are no frame header (junk the parser glued
// in front of a frame) decodes to nothing.  Otherwise the samples of its
// frames (384, 1152, or 576 for layer III below MPEG-1) and the first
// frame's rate and channels.
struct MpegPacket {
  int64_t samples = 0;
  int rate = 0, channels = 0;
};
MpegPacket mpeg_packet(const uint8_t* p, size_t n);

}  // namespace orvane::audio
