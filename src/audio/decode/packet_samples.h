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

// The CRC-8 a FLAC frame header ends with (polynomial x^8 + x^2 + x + 1)
// of its first `n` bytes.
uint8_t flac_crc8(const uint8_t* p, size_t n);

// A FLAC frame, from the block size of its header; 0 when the header does
// not say.
inline int64_t flac_frame_samples(const uint8_t* p, size_t n) { return flac_frame_head(p, n).block; }

// The frame length an ALAC codec header states (FFmpeg's form of it in
// every container: an "alac" atom of 36 bytes, the length after its
// version), 0 where it does not.
int64_t alac_frame_length(const uint8_t* extra, size_t n);

// An ALAC packet: the samples its first element states where it carries a
// count (the last frame of a stream), else `frame_length`.  0 where the
// packet is too short to say or states a count the decoder refuses (none,
// or more than a frame).
int64_t alac_packet_samples(const uint8_t* p, size_t n, int64_t frame_length);

// A WavPack packet (the blocks of one frame, each with its "wvpk" header):
// the samples its first block states; 0 where it holds no header.
int64_t wavpack_packet_samples(const uint8_t* p, size_t n);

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

// WMA version 1 or 2 as FFmpeg's decoder takes it, a packet at a time.  A
// packet is superframes of the stream's block size (bytes short of a whole
// one decode to nothing); a superframe is one frame, or, where frames run on
// from one superframe into the next (the bit reservoir of the codec header's
// flags), the frames its header counts, less one while no bytes of a frame
// are held from a superframe before (the first; a superframe that completes
// no frame holds its bytes).  Frames are 512 to 2048 samples by the rate.
// The decoder drops two frames' samples at the start and gives one frame
// more at the end (what the last frame overlaps).
class WmaFrames {
 public:
  // `version` 1 or 2; `extra`, `extra_n` the codec header.  A stream that
  // cannot be decoded (no block size, a rate past 50 kHz) counts nothing:
  // frame() is 0.
  WmaFrames(int version, int rate, int block_align, const uint8_t* extra, size_t extra_n);
  int64_t frame() const { return frame_; }
  int64_t start_skip() const { return 2 * frame_; }
  // The samples of the next packet, `n` bytes at `p`.
  int64_t packet_samples(const uint8_t* p, size_t n);

 private:
  int64_t frame_ = 0;
  size_t block_ = 0;
  bool reservoir_ = false;
  bool held_ = false;
};

// Samples of every AC-3 frame (six blocks), and of one E-AC-3 block.
constexpr int64_t kAc3FrameSamples = 1536;
constexpr int64_t kEac3BlockSamples = 256;

// The header of an AC-3 or E-AC-3 frame at `p`, as FFmpeg's decoder reads
// it: its bytes (0 where the bytes hold no header it takes), its rate, and
// the samples it adds to the decode: 1536 for AC-3, 256 a block for an
// independent E-AC-3 frame of the first substream, none for a dependent
// frame (more channels of the frame before it) or another substream's frame
// (the decoder skips those).
struct Ac3FrameHead {
  size_t bytes = 0;
  int rate = 0;
  int64_t samples = 0;
  bool eac3 = false;
};
Ac3FrameHead ac3_frame_head(const uint8_t* p, size_t n);

// The whole AC-3 or E-AC-3 frames a packet begins with, to the first bytes
// that are not a frame or a frame cut short: their bytes and the samples they
// decode to.  A packet of a raw stream holds, after its frame, whatever the
// parser passed over before the next frame (junk, a damaged or padded
// file's tail): FFmpeg's decoder drops the whole frame when more than 16
// such bytes follow it, so the decode hands it these bytes alone.
struct Ac3Packet {
  size_t bytes = 0;
  int64_t samples = 0;
  bool dropped = false;  // (ac3_packet_checked)
};
Ac3Packet ac3_packet(const uint8_t* p, size_t n);
// The frames the decode hands the decoder: ac3_packet's, the last of them
// only where its checksum holds when bytes that begin no frame follow it (as
// the frame walk counts it).  A frame the junk cuts off, random bytes in
// place of its tail, still states a whole frame's size; where it is the
// packet's only frame, the packet holds nothing to decode (`dropped`).
Ac3Packet ac3_packet_checked(const uint8_t* p, size_t n);

}  // namespace orvane::audio
