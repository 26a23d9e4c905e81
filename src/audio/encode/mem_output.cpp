/*
 * Collects a muxer's output in a growable byte vector behind an FFmpeg I/O context. The muxer
 * fills the context's 64 KiB buffer, which FFmpeg empties through write_cb, while seek_cb moves
 * the cursor both callbacks share. Bytes still in that buffer are not yet in the vector, so
 * written and take flush first; close does not flush, and a take after it would miss them.
 */
#include "audio/encode/mem_output.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace orvane::audio {

namespace {
constexpr int kIoBuffer = 1 << 16;
}

AVIOContext* MemOutput::open() {
  close();
  auto* buf = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buf) return nullptr;
  pb_ = avio_alloc_context(buf, kIoBuffer, 1, this, nullptr, &MemOutput::write_cb,
                           &MemOutput::seek_cb);
  if (!pb_) {
    av_free(buf);
    return nullptr;
  }
  pb_->seekable = AVIO_SEEKABLE_NORMAL;
  data_.clear();
  pos_ = 0;
  return pb_;
}

int MemOutput::write_cb(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<MemOutput*>(opaque);
  if (size <= 0) return 0;
  const size_t end = self->pos_ + static_cast<size_t>(size);
  try {
    if (end > self->data_.size()) {
      // Growing at least twofold keeps small writes from copying the vector each time: at capacity
      // 100000, an end of 131072 reserves 200000.
      if (end > self->data_.capacity())
        self->data_.reserve(std::max(end, self->data_.capacity() * 2));
      self->data_.resize(end);
    }
  } catch (...) {
    // An exception must not unwind through FFmpeg's C frames, so it becomes an error code.
    return AVERROR(ENOMEM);
  }
  std::memcpy(self->data_.data() + self->pos_, buf, static_cast<size_t>(size));
  self->pos_ = end;
  return size;
}

int64_t MemOutput::seek_cb(void* opaque, int64_t offset, int whence) {
  auto* self = static_cast<MemOutput*>(opaque);
  const int64_t size = static_cast<int64_t>(self->data_.size());
  int64_t target;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size;
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = static_cast<int64_t>(self->pos_) + offset; break;
    case SEEK_END: target = size + offset; break;
    default: return AVERROR(EINVAL);
  }
  if (target < 0) return AVERROR(EINVAL);
  // Seeking past the end is allowed: a later write fills the gap with zeros.
  self->pos_ = static_cast<size_t>(target);
  return target;
}

size_t MemOutput::written() {
  if (pb_) avio_flush(pb_);
  return data_.size();
}

std::vector<uint8_t> MemOutput::take() {
  if (pb_) avio_flush(pb_);
  std::vector<uint8_t> out;
  out.swap(data_);
  pos_ = 0;
  return out;
}

void MemOutput::close() {
  if (!pb_) return;
  // FFmpeg may have replaced the buffer that open allocated, so the context's current pointer is
  // the one to free.
  av_freep(&pb_->buffer);
  avio_context_free(&pb_);
  pb_ = nullptr;
}

}  // namespace orvane::audio
