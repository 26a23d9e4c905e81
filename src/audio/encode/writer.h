// The encoder interface behind every output format.
#pragma once
#include <cstdint>
#include <vector>

namespace orvane::audio {

// Calling order: factory, any number of write, one finish, take_bytes for a
// memory writer, destruction.  Destroying an unfinished writer finishes it.
class NativeWriter {
 public:
  virtual ~NativeWriter() = default;
  // Appends `frames` frames of interleaved float32 samples.
  virtual void write(const float* interleaved, int64_t frames) = 0;
  // Completes the output; a second call does nothing.
  virtual void finish() = 0;
  // Moves out the finished file of a memory writer (empty otherwise).
  virtual std::vector<uint8_t> take_bytes() = 0;
  // Gives up an unfinished output: a file writer removes its temporary file
  // and leaves whatever was at the target path untouched; a memory writer
  // drops its bytes.  Later finish calls do nothing.
  virtual void abandon() {}
};

}  // namespace orvane::audio
