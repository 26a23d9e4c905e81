#include "audio/decode/sndfile_src.h"

#include <algorithm>
#include <cstring>

#include "audio/decode/wav_layout.h"
#include "audio/file_map.h"
#include "audio/mem_seek.h"

namespace orvane::audio {
namespace {

sf_count_t vio_len(void* u) { return static_cast<sf_count_t>(static_cast<SndSource*>(u)->size_); }

sf_count_t vio_seek(sf_count_t off, int whence, void* u) {
  auto* s = static_cast<SndSource*>(u);
  const int64_t p = mem_seek_target(s->pos_, s->size_, off, whence);
  if (p < 0) return -1;
  s->pos_ = static_cast<size_t>(p);
  return p;
}

sf_count_t vio_read(void* dst, sf_count_t n, void* u) {
  auto* s = static_cast<SndSource*>(u);
  if (n <= 0) return 0;
  size_t k = s->size_ - s->pos_;
  if (static_cast<size_t>(n) < k) k = static_cast<size_t>(n);
  std::memcpy(dst, s->data_ + s->pos_, k);
  s->pos_ += k;
  return static_cast<sf_count_t>(k);
}

sf_count_t vio_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t vio_tell(void* u) { return static_cast<sf_count_t>(static_cast<SndSource*>(u)->pos_); }

}  // namespace

SndSource::~SndSource() { close(); }

void SndSource::close() {
  if (f_) sf_close(f_);
  f_ = nullptr;
  map_ = FileMap();
}

bool SndSource::open_path(const std::string& path) {
  close();
  std::memset(&info_, 0, sizeof info_);
  at_ = 0;
  f_ = sf_open(path.c_str(), SFM_READ, &info_);
  if (!f_) return false;
  if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_W64) {
    // Wave64 is read from a mapping, where its header can be checked.
    close();
    if (!map_.map(path)) return false;
    return open_view(map_.data, map_.size);
  }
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
  // A Wave64 file whose header was written twice is read after the second.
  const size_t inner = w64_inner_start(data, n);
  data_ = data + inner;
  size_ = n - inner;
  pos_ = 0;
  bytes_ = n;
  static SF_VIRTUAL_IO vio = {vio_len, vio_seek, vio_read, vio_write, vio_tell};
  std::memset(&info_, 0, sizeof info_);
  at_ = 0;
  f_ = sf_open_virtual(&vio, SFM_READ, &info_, this);
  if (!f_) return false;
  if (info_.channels <= 0 || info_.samplerate <= 0) {
    close();
    return false;
  }
  // libsndfile reads a Wave64 data chunk to the end of the file, whatever
  // size it declares (a chunk after it becomes samples too); the declared
  // size, clipped to the file, holds, as for the other decoders.
  WavLayout w;
  if (size_ >= 4 && std::memcmp(data_, "riff", 4) == 0 && parse_wav_layout(data_, size_, w) &&
      w.frames < info_.frames)
    info_.frames = w.frames;
  return true;
}

bool SndSource::is_wav_pcm16() const {
  const int major = info_.format & SF_FORMAT_TYPEMASK;
  const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX ||
                   major == SF_FORMAT_W64 || major == SF_FORMAT_RF64;
  return wav && (info_.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
}

bool SndSource::seek(int64_t frame) {
  if (!f_ || frame < 0 || sf_seek(f_, static_cast<sf_count_t>(frame), SEEK_SET) != frame)
    return false;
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
  const int64_t got = n < 0 ? 0 : static_cast<int64_t>(n);
  at_ += got;
  return got;
}

int64_t SndSource::read_s16(int16_t* out, int64_t frames) {
  frames = left(frames);
  if (!f_ || frames <= 0) return 0;
  const sf_count_t n = sf_readf_short(f_, out, static_cast<sf_count_t>(frames));
  const int64_t got = n < 0 ? 0 : static_cast<int64_t>(n);
  at_ += got;
  return got;
}

}  // namespace orvane::audio
