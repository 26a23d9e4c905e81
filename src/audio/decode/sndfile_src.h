// libsndfile decoder over a path or over bytes in memory (the WAV and FLAC
// decoders of the built-in route).
#pragma once
#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/file_map.h"

namespace orvane::audio {

class SndSource {
 public:
  SndSource() = default;
  ~SndSource();
  SndSource(const SndSource&) = delete;
  SndSource& operator=(const SndSource&) = delete;

  bool open_path(const std::string& path);
  bool open_mem(const uint8_t* data, size_t n);
  void close();

  bool is_open() const { return f_ != nullptr; }
  int channels() const { return info_.channels; }
  int rate() const { return info_.samplerate; }
  int64_t frames() const { return info_.frames < 0 ? 0 : info_.frames; }
  // 16-bit integer PCM in a WAV-family container (WAV, WAVEX, W64, RF64).
  bool is_wav_pcm16() const;
  // Bytes of the input (file size or buffer size).
  uint64_t input_bytes() const { return bytes_; }

  bool seek(int64_t frame);
  int64_t read_f32(float* out, int64_t frames);
  int64_t read_s16(int16_t* out, int64_t frames);

  // Whether the mapped file was cut short under a read (never for bytes in
  // memory); check_whole throws when it was or when the file is now
  // shorter (FileMap::check_whole).
  bool cut() const { return map_.cut(); }
  void check_whole() const { map_.check_whole(); }

  // Memory input, exposed for the virtual I/O callbacks: `head_` followed
  // by `size_` bytes at `data_`.
  std::vector<uint8_t> head_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;

 private:
  // Frames a read may ask for from the current position: libsndfile
  // zero-fills whatever part of a request lies past the end of its data.
  int64_t left(int64_t frames) const;
  bool open_view(const uint8_t* data, size_t n);

  SNDFILE* f_ = nullptr;
  SF_INFO info_{};
  int64_t at_ = 0;  // frame the next read starts at
  FileMap map_;     // a file, read through the memory callbacks
  uint64_t bytes_ = 0;
};

}  // namespace orvane::audio
