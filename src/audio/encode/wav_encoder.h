// RIFF WAVE writer: 16-, 24- or 32-bit integer PCM or 32-bit float samples,
// to a file (through a temporary file renamed on finish) or into memory.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/encode/temp_file.h"
#include "audio/encode/writer.h"

namespace orvane::audio {

// The RIFF and data chunk sizes are 32-bit: this many data bytes is the most
// a file can hold (the RIFF size adds 36 header bytes and a pad byte).
constexpr uint64_t kWavMaxDataBytes = 0xFFFFFFFFull - 37;

class WavWriter final : public NativeWriter {
 public:
  // `max_data_bytes` lowers the size limit (tests exercise the refusal
  // without writing gigabytes).
  WavWriter(const std::string& path, int channels, int samplerate,
            const std::string& subtype, bool mem,
            uint64_t max_data_bytes = kWavMaxDataBytes);
  ~WavWriter() override;
  void write(const float* interleaved, int64_t frames) override;
  void finish() override;
  std::vector<uint8_t> take_bytes() override;
  void abandon() override;

 private:
  void put(const void* data, size_t n);
  // Gives the output up after a failed write or finish: the temporary file
  // is removed and every later write or finish fails with gave_up().
  void give_up();
  [[noreturn]] void gave_up() const;
  void flush_file();
  std::vector<uint8_t> header() const;

  int ch_ = 0;
  int sr_ = 0;
  bool mem_ = false;
  std::string path_;
  std::vector<uint8_t> bytes_;  // memory image, or the file's write buffer
  int bits_ = 16;
  bool is_float_ = false;
  bool open_ = false;
  bool finished_ = false;
  bool failed_ = false;
  uint64_t data_bytes_ = 0;
  uint64_t max_data_ = kWavMaxDataBytes;
  TempFile file_;
  std::vector<int16_t> q16_;
  std::vector<int32_t> q32_;
  std::vector<uint8_t> q24_;
};

std::unique_ptr<NativeWriter> make_wav_writer(const std::string& path, int channels,
                                              int samplerate, const std::string& subtype);
std::unique_ptr<NativeWriter> make_wav_writer_mem(int channels, int samplerate,
                                                  const std::string& subtype);

// Sample conversions of the integer subtypes: scale by 2^(b-1) - 1, clamp,
// truncate toward zero; NaN becomes 0.  Exposed for tests.
void wav_to_s16(const float* in, size_t n, int16_t* out);
void wav_to_s24(const float* in, size_t n, uint8_t* out);
void wav_to_s32(const float* in, size_t n, int32_t* out);

}  // namespace orvane::audio
