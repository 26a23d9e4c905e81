#include "audio/decode/sndfile_src.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/wav_layout.h"
#include "audio/file_map.h"
#include "audio/mem_seek.h"
#include "audio/simd.h"

namespace orvane::audio {
namespace {

size_t view_len(const SndSource* s) { return s->head_.size() + s->size_; }

sf_count_t vio_len(void* u) { return static_cast<sf_count_t>(view_len(static_cast<SndSource*>(u))); }

sf_count_t vio_seek(sf_count_t off, int whence, void* u) {
  auto* s = static_cast<SndSource*>(u);
  const int64_t p = mem_seek_target(s->pos_, view_len(s), off, whence);
  if (p < 0) return -1;
  s->pos_ = static_cast<size_t>(p);
  return p;
}

sf_count_t vio_read(void* dst, sf_count_t n, void* u) {
  auto* s = static_cast<SndSource*>(u);
  if (n <= 0) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  const size_t want = std::min(static_cast<size_t>(n), view_len(s) - s->pos_);
  const size_t head = s->head_.size();
  size_t k = 0;
  if (s->pos_ < head) {
    k = std::min(want, head - s->pos_);
    std::memcpy(out, s->head_.data() + s->pos_, k);
  }
  if (k < want) std::memcpy(out + k, s->data_ + (s->pos_ + k - head), want - k);
  // Zeros in place of a file cut short: nothing is handed on, and the
  // read that asked fails.
  if (s->cut()) return 0;
  s->pos_ += want;
  return static_cast<sf_count_t>(want);
}

sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* u) { return static_cast<sf_count_t>(static_cast<SndSource*>(u)->pos_); }

}  // namespace

SndSource::~SndSource() { close(); }

void SndSource::close() {
  if (f_) sf_close(f_);
  f_ = nullptr;
  head_.clear();
  map_ = FileMap();
}

bool SndSource::open_path(const std::string& path) {
  close();
  // A file is read from a mapping, as bytes in memory are, so that a path
  // and its bytes give one answer.  What cannot be mapped (a pipe) is left
  // to libsndfile's own reading.
  if (map_.map(path)) return open_view(map_.data, map_.size);
  std::memset(&info_, 0, sizeof info_);
  at_ = 0;
  f_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!f_) return false;
  bytes_ = file_bytes(path);
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    close();
    return false;
  }
  return true;
}

bool SndSource::open_mem(const uint8_t* data, size_t n) {
  close();
  return open_view(data, n);
}

bool SndSource::open_view(const uint8_t* data, size_t n) {
  if (!data || n == 0) return false;
  // Where the header shows plain PCM or float samples, libsndfile reads
  // them behind a plain header of their own: the frames the header leads
  // to, and no more, whatever chunks around them it would have stumbled on
  // (an unknown chunk whose name is not text, a Wave64 data size that
  // runs over the chunks after it or says nothing, the header written
  // twice) or misread (float Wave64 read as 32-bit integers).  The direct
  // WAV decode reads the same frames.
  WavLayout w;
  head_.clear();
  data_ = data;
  size_ = n;
  if (parse_wav_layout(data, n, w)) {
    head_ = plain_wav_header(w);
    data_ = data + w.data_offset;
    size_ = static_cast<size_t>(w.frames) * static_cast<size_t>(w.channels) * (w.bits / 8);
  }
  pos_ = 0;
  bytes_ = n;
  static SF_VIRTUAL_IO vio = {vio_len, vio_seek, vio_read, vio_write, vio_tell};
  std::memset(&info_, 0, sizeof info_);
  at_ = 0;
  f_ = sf_open_virtual(&vio, SFM_READ, &info_, this);
  // A header read from a file cut short is not the file's: that is the
  // error, whatever libsndfile made of it.
  map_.check_whole();
  if (!f_) return false;
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    close();
    return false;
  }
  return true;
}

bool SndSource::is_wav_pcm16() const {
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX ||
                   major == SF_FORMAT_W64 || major == SF_FORMAT_RF64;
  return wav && (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

bool SndSource::seek(int64_t frame) {
  const bool ok =
      f_ && frame >= 0 && sf_seek(f_, static_cast<sf_count_t>(frame), SEEK_SET) == frame;
  map_.throw_if_cut();
  if (!ok) return false;
  at_ = frame;
  return true;
}

int64_t SndSource::left(int64_t frames) const {
  return std::min(frames, std::max<int64_t>(info_.frames - at_, 0));
}

// Both reads ask only for the frames before the end, so that a caller's
// buffer past the frames returned keeps what it held.
int64_t SndSource::read_f32(float* out, int64_t frames) {
  frames = left(frames);
  if (!f_ || frames <= 0) return 0;
  const sf_count_t n = sf_readf_float(f_, out, static_cast<sf_count_t>(frames));
  map_.throw_if_cut();
  const int64_t got = n < 0 ? 0 : static_cast<int64_t>(n);
  at_ += got;
  return got;
}

int64_t SndSource::read_s16(int16_t* out, int64_t frames) {
  frames = left(frames);
  if (!f_ || frames <= 0) return 0;
  const int sub = info_.format & SF_FORMAT_SUBMASK;
  if (sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE) {
    // libsndfile would hand float samples over unscaled (all but the
    // loudest as 0): they are read as float and converted as every other
    // decoder's int16 result is.
    constexpr int64_t kBlock = 8192;
    const int ch = info_.channels;
    std::vector<float> buf(static_cast<size_t>(std::min(frames, kBlock)) * ch);
    int64_t done = 0;
    while (done < frames) {
      const int64_t want = std::min(frames - done, kBlock);
      const int64_t got = read_f32(buf.data(), want);
      f32_to_s16(buf.data(), out + done * ch, got * ch);
      done += got;
      if (got < want) break;
    }
    return done;
  }
  const sf_count_t n = sf_readf_short(f_, out, static_cast<sf_count_t>(frames));
  map_.throw_if_cut();
  const int64_t got = n < 0 ? 0 : static_cast<int64_t>(n);
  at_ += got;
  return got;
}

}  // namespace orvane::audio
