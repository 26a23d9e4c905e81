/*
 * Decodes on a producer thread and hands blocks to the consumer through a bounded queue. The
 * producer fills a buffer without holding the lock and queues it; read copies frames out of its
 * current block and returns spent buffers for reuse. One mutex guards the queue, the spare
 * buffers, the stop flag and the stored exception, while the current block and its position belong
 * to the consumer alone.
 */
#include "audio/queue_reader.h"

#include <algorithm>
#include <cstring>

namespace orvane::audio {

QueueReader::QueueReader(std::unique_ptr<NativeReader> src) : src_(std::move(src)) {
  channels = src_->channels;
  samplerate = src_->samplerate;
  total = src_->total;
  producer_ = std::thread([this] { produce(); });
}

QueueReader::~QueueReader() {
  {
    std::lock_guard<std::mutex> lk(m_);
    // Set under the lock, so the producer cannot miss the wake-up between testing the flag and
    // going to sleep.
    stop_ = true;
  }
  cv_prod_.notify_all();
  if (producer_.joinable()) producer_.join();
}

void QueueReader::produce() {
  const size_t samples = static_cast<size_t>(std::max(channels, 1)) * kChunk;
  for (;;) {
    std::vector<float> buf;
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_prod_.wait(lk, [&] { return stop_ || ready_.size() < kMaxQ; });
      if (stop_) return;
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    // A recycled buffer already has this size, so only new ones allocate.
    buf.resize(samples);
    int64_t got = 0;
    try {
      got = src_->read(buf.data(), kChunk);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lk(m_);
        perr_ = std::current_exception();
      }
      cv_cons_.notify_all();
      return;
    }
    {
      std::lock_guard<std::mutex> lk(m_);
      // The empty end block is queued too, since it is what tells the consumer to stop waiting.
      ready_.push_back(Buf{std::move(buf), got});
    }
    cv_cons_.notify_all();
    if (got <= 0) return;
  }
}

int64_t QueueReader::read(float* out, int64_t frames) {
  int64_t written = 0;
  const int64_t ch = channels;
  while (written < frames) {
    if (eof_) break;
    if (cur_pos_ < cur_frames_) {
      // With full blocks, a first read of 100000 frames takes 65536, then 34464, leaving 31072 for
      // the next call.
      const int64_t n = std::min(cur_frames_ - cur_pos_, frames - written);
      std::memcpy(out + written * ch, cur_.data() + cur_pos_ * ch,
                  sizeof(float) * static_cast<size_t>(n * ch));
      cur_pos_ += n;
      written += n;
      continue;
    }
    Buf next;
    {
      std::unique_lock<std::mutex> lk(m_);
      cv_cons_.wait(lk, [&] { return !ready_.empty() || perr_; });
      if (perr_) std::rethrow_exception(perr_);
      next = std::move(ready_.front());
      ready_.pop_front();
      // Before the first block there is no storage to recycle.
      if (cur_.capacity() > 0) free_.push_back(std::move(cur_));
      cur_.clear();
    }
    cv_prod_.notify_one();
    if (next.frames < 1) {
      cur_frames_ = cur_pos_ = 0;
      eof_ = true;
      break;
    }
    // A reader that claims more frames than it was asked for is held to the
    // block it was given.
    cur_frames_ = std::min(next.frames, kChunk);
    cur_pos_ = 0;
    cur_ = std::move(next.data);
  }
  return written;
}

}  // namespace orvane::audio
