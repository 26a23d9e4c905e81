// libFLAC decoder over a path or over bytes in memory, pulled frame by frame
// into interleaved float32 (x / 2^(bits-1), as every other route scales
// integer PCM).  Same interface as SndSource, so the WAV and FLAC paths of
// the built-in decoders share their window, parallel and growth logic.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <FLAC/stream_decoder.h>

namespace orvane::audio {

class FlacSource {
 public:
  FlacSource() = default;
  ~FlacSource();
  FlacSource(const FlacSource&) = delete;
  FlacSource& operator=(const FlacSource&) = delete;

  bool open_path(const std::string& path);
  bool open_mem(const uint8_t* data, size_t n);
  void close();

  bool is_open() const { return dec_ != nullptr; }
  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // Frames the stream info states (0 when it does not).
  int64_t frames() const { return frames_; }
  uint64_t input_bytes() const { return bytes_; }

  bool seek(int64_t frame);
  int64_t read_f32(float* out, int64_t frames);

  // Decoder callbacks' state, exposed for the C callbacks.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  int channels_ = 0;
  int rate_ = 0;
  int bits_ = 0;
  int64_t frames_ = 0;
  float* dst_ = nullptr;     // the read in progress writes here first,
  int64_t dst_left_ = 0;     // up to this many frames,
  int64_t dst_done_ = 0;     // having written this many;
  std::vector<float> spill_; // the rest of a block waits here
  size_t spill_pos_ = 0;     // (in samples)

 private:
  bool finish_open(bool ok);

  FLAC__StreamDecoder* dec_ = nullptr;
  uint64_t bytes_ = 0;
};

}  // namespace orvane::audio
