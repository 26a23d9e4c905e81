// Decoded sample buffers and stream facts shared by decoders and bindings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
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

struct FreeDeleter {
  void operator()(float* p) const;
};

// Uninitialised storage for n floats (n >= 1); large blocks are aligned to
// and advised for huge pages, which halves the cost of first touching
// hundreds of megabytes of decoded audio.  Throws std::bad_alloc.
float* alloc_samples(size_t n);

// Interleaved float32 in storage that is not cleared before a decoder
// writes it: the parallel decoders fill every frame up to `frames` and the
// pages are first touched by the threads that write them.
struct RawAudio {
  std::unique_ptr<float, FreeDeleter> data;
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
