// A reader that decodes another reader on a producer thread, a few blocks
// ahead of the consumer, so that decoding overlaps with what the consumer
// does with the samples (resampling, in load_overlapped).
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/stream.h"

namespace orvane::audio {

class QueueReader : public NativeReader {
 public:
  static constexpr int64_t kChunk = 65536;  // frames per block
  static constexpr size_t kMaxQ = 4;        // filled blocks waiting at most

  // Takes `src` over (non-null) and starts the producer at once.
  explicit QueueReader(std::unique_ptr<NativeReader> src);
  // Stops and joins the producer, then releases the wrapped reader.
  ~QueueReader() override;
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  // Frames in order; fewer than asked only at the end, 0 after it.  A
  // failure of the wrapped reader is rethrown (the same exception) by every
  // read that needs another block.
  int64_t read(float* out, int64_t frames) override;

 private:
  struct Buf {
    std::vector<float> data;
    int64_t frames = 0;  // 0 or less: end of stream
  };
  void produce();

  std::unique_ptr<NativeReader> src_;
  std::mutex m_;
  std::condition_variable cv_prod_;
  std::condition_variable cv_cons_;
  std::deque<Buf> ready_;
  std::vector<std::vector<float>> free_;
  std::exception_ptr perr_;
  bool stop_ = false;
  bool eof_ = false;
  std::vector<float> cur_;
  int64_t cur_frames_ = 0;
  int64_t cur_pos_ = 0;
  std::thread producer_;  // last: starts once everything above exists
};

}  // namespace orvane::audio
