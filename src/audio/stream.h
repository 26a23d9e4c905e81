// The pull-decoder interface behind every input format, read by the
// streaming and overlapped paths.
#pragma once
#include <cstdint>

namespace orvane::audio {

class NativeReader {
 public:
  virtual ~NativeReader() = default;
  // Writes up to `frames` interleaved float32 frames; returns the count in
  // [0, frames], 0 at the end of the stream.
  virtual int64_t read(float* out, int64_t frames) = 0;
  // Positions the next read at native frame `frame`; false when the reader
  // cannot seek.
  virtual bool seek(int64_t /*frame*/) { return false; }

  int channels = 0;    // 0 until opened
  int samplerate = 0;  // 0 until opened
  int64_t total = -1;  // frames, -1 when unknown
};

}  // namespace orvane::audio
