// FLAC frames found by their own headers in the bytes: the sample a frame
// starts at, and the frames one packet of FFmpeg's parser holds.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::audio {

// Largest run of lost frames filled with silence, in samples; a frame that
// states a first sample further ahead is taken as damage of its own.
constexpr int64_t kFlacMaxGap = int64_t{1} << 20;

// A frame header intact as far as its bytes show: its first sample and
// block size.
struct FlacFrameAt {
  int64_t first = -1;  // -1: no intact header at these bytes
  int64_t block = 0;
  bool fixed = false;  // a fixed-size frame, numbered by frames
  int rate = 0;        // the rate the header states; 0 where it defers to the stream info
  int channels = 0;    // the channels the frame holds
  int bits = 0;        // its sample size; 0 where it defers to the stream info
};

// The frame header starting at d[0], checked by its CRC-8; `fixed_block`
// turns a fixed-size frame's number into its first sample (the frame's own
// block size where it is 0, as libFLAC does without stream info).
FlacFrameAt flac_frame_at(const uint8_t* d, size_t n, int64_t fixed_block);

// A frame sync (14 bits set, then a reserved 0 bit) starts at d[i].
inline bool flac_sync_at(const uint8_t* d, size_t i, size_t n) {
  return i + 1 < n && d[i] == 0xFF && (d[i + 1] & 0xFE) == 0xF8;
}

// The first frame sync at or after `from`; `n` where there is none.  Whole
// files are searched for their frames' headers, 32 bytes a step.
size_t flac_next_sync(const uint8_t* d, size_t n, size_t from);

// The last intact frame header in the last `kFlacTailSearch` bytes (nothing
// after it is a frame): where it starts (`n` where there is none) and what
// it states.  The end of a stream read from its end, without reading the
// frames before it.
constexpr size_t kFlacTailSearch = size_t{1} << 22;  // a frame of 65,535 samples of
                                                     // 8 channels of 32 bits, with room
struct FlacLastFrame {
  size_t at = 0;
  FlacFrameAt head;
};
FlacLastFrame flac_last_frame(const uint8_t* d, size_t n, int64_t fixed_block);

// The first intact frame header at or after `from` whose first sample lies
// in [after, after + kFlacMaxGap] (a frame that can follow the samples
// before `after`); `n` where there is none.
size_t flac_frame_from(const uint8_t* d, size_t n, size_t from, int64_t after, int64_t fixed_block);

// The CRC-16 a FLAC frame ends with (polynomial x^16 + x^15 + x^2 + 1) of
// the first `n` bytes: 0 over a whole intact frame, its CRC-16 included.
uint16_t flac_crc16(const uint8_t* p, size_t n);

// The first frame of a packet and the sample it starts at (-1 where its
// header is not intact).  A packet of FFmpeg's parser can hold several
// frames where damage hid a boundary from it; the decoder takes only the
// first frame of a packet under frame threading, and none where that one
// cannot be decoded.  The packet is cut before a later intact header (its
// block after the first one's) where the checksum of a whole frame confirms
// the cut: the first frame's up to it, or the later frame's from it to the
// next such header or the packet's end.  Without a confirmed cut the
// packet is one piece.
struct FlacPacketFrame {
  size_t bytes = 0;
  int64_t first = -1;
};
FlacPacketFrame flac_packet_frame(const uint8_t* p, size_t n, int64_t fixed_block);

}  // namespace orvane::audio
