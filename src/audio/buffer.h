// Decoded sample buffers and stream facts shared by decoders and bindings.
#pragma once
#include <cstdint>
#include <vector>

namespace orvane::audio {

// Interleaved frame by frame unless the producing function says
// channel-major.  The empty value (no data, all zeros) means "nothing was
// decoded"; an empty window keeps channels and samplerate with frames 0.
struct DecodedAudio {
  std::vector<float> data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

struct DecodedS16 {
  std::vector<int16_t> data;
  int channels = 0;
  int samplerate = 0;
  int64_t frames = 0;
};

struct AudioInfo {
  int64_t frames = 0;
  int32_t samplerate = 0;
  int32_t channels = 0;
  int32_t streams = 0;  // number of audio streams in the container
};

}  // namespace orvane::audio
