// A seekable in-memory output for FFmpeg muxers.  Containers that go back to
// patch their headers when they finish (MP4 moov atoms, the MP3 length tag)
// need seeking; a plain dynamic buffer would refuse them or lose the patch.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct AVIOContext;

namespace orvane::audio {

class MemOutput {
 public:
  MemOutput() = default;
  MemOutput(const MemOutput&) = delete;
  MemOutput& operator=(const MemOutput&) = delete;
  ~MemOutput() { close(); }

  // Allocates the I/O context; null on failure.
  AVIOContext* open();
  // Flushes the context and moves out everything written.
  std::vector<uint8_t> take();
  // Frees the I/O context (the bytes stay until take or destruction).
  void close();
  AVIOContext* pb() const { return pb_; }
  // Bytes written so far (flushes the context).
  size_t written();

 private:
  static int write_cb(void* opaque, uint8_t* buf, int size);
  static int64_t seek_cb(void* opaque, int64_t offset, int whence);

  AVIOContext* pb_ = nullptr;
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace orvane::audio
