// The pull-decoder interface behind every input format, read by the
// streaming and overlapped paths.
#pragma once
#include <cstdint>

namespace orvane::audio {

class NativeReader {
 public:
  virtual ~NativeReader() = default;
  // Writes up to `frames` interleaved float32 frames; returns the count in
  // [0, frames], 0 at the end of the stream.
  virtual int64_t read(float* out, int64_t frames) = 0;
  // Positions the next read at native frame `frame`; false when the reader
  // cannot seek.
  virtual bool seek(int64_t /*frame*/) { return false; }

  int channels = 0;    // 0 until opened
  int samplerate = 0;  // 0 until opened
  int64_t total = -1;  // frames, -1 when unknown
};

}  // namespace orvane::audio

#include <memory>
#include <string>
#include <vector>

typedef struct soxr* soxr_t;

namespace orvane::audio {

// Pull stream over one reader: optional mono downmix, then optional
// streaming soxr conversion to another rate.  Not thread-safe: one thread
// at a time.
class AudioStream {
 public:
  // Opens the file with the built-in reader (WAV, MP3, FLAC with stream 0)
  // or FFmpeg; fails with "orvane/stream: cannot open <path>".
  AudioStream(const std::string& path, int out_sr, bool mono, unsigned recipe, int stream);
  // Takes the reader over; out_sr < 1 keeps the native rate.  Fails with
  // "orvane/stream: invalid native reader" for a null reader or one without
  // channels or rate.
  AudioStream(std::unique_ptr<NativeReader> src, int out_sr, bool mono, unsigned recipe);
  ~AudioStream();
  AudioStream(const AudioStream&) = delete;
  AudioStream& operator=(const AudioStream&) = delete;

  // Up to `frames` interleaved output frames; fewer only at the end, 0 after.
  int64_t read(float* out, int64_t frames);
  // Repositions at output frame `out_frame`; false (and nothing changes)
  // for a negative frame or a reader that cannot seek there.
  bool seek(int64_t out_frame);

  int out_channels() const { return out_ch_; }
  int out_samplerate() const { return out_sr_; }
  // Output frames estimated from the reader's total; -1 when unknown.
  int64_t out_length() const;

 private:
  void init(int out_sr, bool mono, unsigned recipe);
  int64_t read_native_mono(float* dst, int64_t frames);

  std::unique_ptr<NativeReader> src_;
  int out_ch_ = 0;
  int out_sr_ = 0;
  bool mono_ = false;
  soxr_t soxr_ = nullptr;
  bool drained_ = false;
  std::vector<float> nat_;
  std::vector<float> in_buf_;
  int64_t in_pos_ = 0;
  int64_t in_have_ = 0;
};

// Opens the reader the path constructor of AudioStream uses: the built-in
// reader for WAV, MP3 and FLAC when stream is 0, FFmpeg otherwise.  Null
// when the file cannot be opened; a path that is not a regular file (a
// FIFO, a device) fails with "orvane: cannot open <path>: not a regular
// file".
std::unique_ptr<NativeReader> open_reader(const std::string& path, int stream);
// ": " and why open_reader found no reader for the file, as the reader it
// went to tells it (the field or limit the refusal names); empty where
// none is told.  Asked only after a failure: it may open the file again.
std::string reader_refusal(const std::string& path, int stream);

}  // namespace orvane::audio
