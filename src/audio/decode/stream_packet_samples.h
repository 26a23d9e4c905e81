// The samples each packet of one stream decodes to, by codec: the one rule
// that both the count of a whole stream's frames (count_decoded_frames) and
// the places of Matroska blocks and joined Ogg packets (block_clock) read
// packets by.
#pragma once
#include <cstdint>

#include "audio/decode/packet_samples.h"

struct AVPacket;
struct AVStream;
struct AVVorbisParseContext;

namespace orvane::audio {

class StreamPacketSamples {
 public:
  explicit StreamPacketSamples(const AVStream* st);
  ~StreamPacketSamples();
  StreamPacketSamples(const StreamPacketSamples&) = delete;
  StreamPacketSamples& operator=(const StreamPacketSamples&) = delete;

  // False where the stream's packets cannot be read at all (Vorbis whose
  // setup header the parser refuses).
  bool readable() const;

  struct Samples {
    // What the whole decode's count takes for the packet, before any trim:
    // what its bytes say it decodes to (the Opus table of contents, the
    // Vorbis block sizes, the FLAC frame header, the count of the last ALAC
    // frame, the WavPack block header, WMA's superframes, the whole AC-3
    // frames the decode hands the decoder, a PCM packet's whole frames),
    // else its duration where a tick is no longer than a sample, else the
    // codec's fixed frame size; -1 where nothing says.
    int64_t count = -1;
    // What the packet adds to the decode at its own place, known from its
    // bytes or the codec's fixed frame (AAC-LC decodes a frame of the
    // stream's frame size from every packet); -1 where that is not known so:
    // an estimate from a duration, a Vorbis packet the parser cannot read,
    // WMA and AC-3, whose decoders' skips and overlaps run on.
    int64_t exact = -1;
    // MPEG audio: the rate and channels of the packet's first frame.
    int rate = 0, channels = 0;
  };
  // The next packet of the stream (packets are read in order: a Vorbis
  // packet's size depends on the one before, the first only primes).
  Samples operator()(const AVPacket* pkt);

  // WMA's frames (frame() 0 for other codecs): the count adds the start
  // skip and the last overlap its decoder makes.
  const WmaFrames& wma() const { return wma_; }

 private:
  const AVStream* st_;
  AVVorbisParseContext* vorbis_ = nullptr;
  bool first_ = true;
  int64_t alac_frame_ = 0;
  WmaFrames wma_;
  bool mpeg_ = false, ac3_ = false;
  int pcm_frame_ = 0;
  bool sample_ticks_ = false;  // a tick is no longer than a sample
  double tick_ = 0;            // samples per tick
};

}  // namespace orvane::audio
