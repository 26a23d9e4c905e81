#include "audio/decode/flac_src.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstring>

#include "audio/file_map.h"

namespace orvane::audio {
namespace {

FLAC__StreamDecoderWriteStatus on_write(const FLAC__StreamDecoder*, const FLAC__Frame* f,
                                        const FLAC__int32* const buf[], void* u) {
  auto* s = static_cast<FlacSource*>(u);
  const int ch = s->channels_;
  const unsigned n = f->header.blocksize;
  if (static_cast<int>(f->header.channels) != ch || ch <= 0)
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  const int bits = f->header.bits_per_sample > 0 ? static_cast<int>(f->header.bits_per_sample) : s->bits_;
  const float k = 1.0f / static_cast<float>(int64_t{1} << (bits - 1));
  const unsigned direct = static_cast<unsigned>(std::min<int64_t>(s->dst_left_, n));
  float* d = s->dst_ ? s->dst_ + s->dst_done_ * ch : nullptr;
  unsigned i = 0;
  if (d) {
    if (ch == 2) {
      for (; i < direct; ++i) {
        d[2 * i] = static_cast<float>(buf[0][i]) * k;
        d[2 * i + 1] = static_cast<float>(buf[1][i]) * k;
      }
    } else {
      for (; i < direct; ++i)
        for (int c = 0; c < ch; ++c) d[i * ch + c] = static_cast<float>(buf[c][i]) * k;
    }
    s->dst_left_ -= direct;
    s->dst_done_ += direct;
  }
  if (i < n) {
    if (s->spill_pos_ >= s->spill_.size()) {
      s->spill_.clear();
      s->spill_pos_ = 0;
    }
    size_t base = s->spill_.size();
    s->spill_.resize(base + static_cast<size_t>(n - i) * ch);
    float* p = s->spill_.data() + base;
    for (; i < n; ++i)
      for (int c = 0; c < ch; ++c) *p++ = static_cast<float>(buf[c][i]) * k;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void on_meta(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* u) {
  if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  auto* s = static_cast<FlacSource*>(u);
  s->channels_ = static_cast<int>(m->data.stream_info.channels);
  s->rate_ = static_cast<int>(m->data.stream_info.sample_rate);
  s->bits_ = static_cast<int>(m->data.stream_info.bits_per_sample);
  s->frames_ = static_cast<int64_t>(m->data.stream_info.total_samples);
}

void on_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

FLAC__StreamDecoderReadStatus mem_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                       size_t* bytes, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  if (s->pos_ >= s->size_) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  const size_t k = std::min(*bytes, s->size_ - s->pos_);
  std::memcpy(buffer, s->data_ + s->pos_, k);
  s->pos_ += k;
  *bytes = k;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus mem_seek(const FLAC__StreamDecoder*, FLAC__uint64 off, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  if (off > s->size_) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  s->pos_ = static_cast<size_t>(off);
  return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus mem_tell(const FLAC__StreamDecoder*, FLAC__uint64* off, void* u) {
  *off = static_cast<FlacSource*>(u)->pos_;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus mem_length(const FLAC__StreamDecoder*, FLAC__uint64* len, void* u) {
  *len = static_cast<FlacSource*>(u)->size_;
  return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool mem_eof(const FLAC__StreamDecoder*, void* u) {
  auto* s = static_cast<FlacSource*>(u);
  return s->pos_ >= s->size_;
}

}  // namespace

FlacSource::~FlacSource() { close(); }

void FlacSource::close() {
  if (dec_) FLAC__stream_decoder_delete(dec_);
  dec_ = nullptr;
  spill_.clear();
  spill_pos_ = 0;
}

bool FlacSource::finish_open(bool ok) {
  if (ok) ok = FLAC__stream_decoder_process_until_end_of_metadata(dec_) && channels_ > 0 && rate_ > 0 &&
               bits_ >= 4 && bits_ <= 32;
  if (!ok) close();
  return ok;
}

bool FlacSource::open_path(const std::string& path) {
  close();
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) return false;
  FLAC__stream_decoder_set_md5_checking(dec_, false);
  bytes_ = file_bytes(path);
  return finish_open(FLAC__stream_decoder_init_file(dec_, path.c_str(), on_write, on_meta, on_error,
                                                    this) == FLAC__STREAM_DECODER_INIT_STATUS_OK);
}

bool FlacSource::open_mem(const uint8_t* data, size_t n) {
  close();
  if (!data || n == 0) return false;
  data_ = data;
  size_ = n;
  pos_ = 0;
  bytes_ = n;
  dec_ = FLAC__stream_decoder_new();
  if (!dec_) return false;
  FLAC__stream_decoder_set_md5_checking(dec_, false);
  return finish_open(FLAC__stream_decoder_init_stream(dec_, mem_read, mem_seek, mem_tell, mem_length,
                                                      mem_eof, on_write, on_meta, on_error, this) ==
                     FLAC__STREAM_DECODER_INIT_STATUS_OK);
}

bool FlacSource::seek(int64_t frame) {
  if (!dec_ || frame < 0 || (frames_ > 0 && frame > frames_)) return false;
  spill_.clear();
  spill_pos_ = 0;
  dst_ = nullptr;
  dst_left_ = dst_done_ = 0;
  if (frame == frames_ && frames_ > 0) {
    // At the end: nothing is left to decode; position past the last block.
    return FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame - 1)) &&
           (spill_.clear(), spill_pos_ = 0, true);
  }
  if (FLAC__stream_decoder_seek_absolute(dec_, static_cast<FLAC__uint64>(frame))) return true;
  FLAC__stream_decoder_flush(dec_);
  spill_.clear();
  spill_pos_ = 0;
  return false;
}

int64_t FlacSource::read_f32(float* out, int64_t frames) {
  if (!dec_ || !out || frames <= 0) return 0;
  const int ch = channels_;
  int64_t done = 0;
  // Leftovers of the last block first.
  const int64_t have = static_cast<int64_t>(spill_.size() - spill_pos_) / ch;
  if (have > 0) {
    const int64_t k = std::min(have, frames);
    std::memcpy(out, spill_.data() + spill_pos_, static_cast<size_t>(k) * ch * sizeof(float));
    spill_pos_ += static_cast<size_t>(k) * ch;
    done = k;
  }
  if (spill_pos_ >= spill_.size()) {
    spill_.clear();
    spill_pos_ = 0;
  }
  dst_ = out;
  dst_done_ = done;
  dst_left_ = frames - done;
  while (dst_left_ > 0) {
    const FLAC__StreamDecoderState st = FLAC__stream_decoder_get_state(dec_);
    if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st > FLAC__STREAM_DECODER_END_OF_STREAM) break;
    if (!FLAC__stream_decoder_process_single(dec_)) break;
  }
  done = dst_done_;
  dst_ = nullptr;
  dst_left_ = dst_done_ = 0;
  return done;
}

}  // namespace orvane::audio
