// Samples a decoder makes of the packets an encoder gives, for the codecs
// whose end padding a muxer states from the last packet: MP3, a whole frame
// each, and Vorbis, whose packets decode to the overlap of their blocks
// (read from each packet's mode bits by FFmpeg's parser).  The encoder's
// delay is counted in: it is the caller's to subtract.
#pragma once
#include <cstdint>

struct AVCodecContext;
struct AVPacket;
struct AVVorbisParseContext;

namespace orvane::audio {

class DecodedSamples {
 public:
  DecodedSamples() = default;
  DecodedSamples(const DecodedSamples&) = delete;
  DecodedSamples& operator=(const DecodedSamples&) = delete;
  ~DecodedSamples();
  // Starts counting for the opened encoder `cc`; false for a codec it does
  // not count.
  bool start(const AVCodecContext* cc);
  // Counts the next packet; returns its samples.
  int64_t add(const AVPacket* p);
  int64_t total() const { return total_; }

 private:
  AVVorbisParseContext* vorbis_ = nullptr;
  int frame_ = 0;  // samples per packet where every packet holds as many
  int64_t total_ = 0;
};

}  // namespace orvane::audio
