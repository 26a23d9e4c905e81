// A writer that converts the sample rate with streaming soxr in front of
// another writer.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "audio/encode/writer.h"

struct soxr;

namespace orvane::audio {

class ResamplingWriter final : public NativeWriter {
 public:
  // `recipe` is a soxr quality recipe (SOXR_QQ .. SOXR_VHQ).
  ResamplingWriter(std::unique_ptr<NativeWriter> inner, int in_sr, int out_sr, int channels,
                   unsigned recipe);
  ~ResamplingWriter() override;
  void write(const float* interleaved, int64_t frames) override;
  // Drains soxr, then finishes the inner writer; runs once.
  void finish() override;
  std::vector<uint8_t> take_bytes() override;
  void abandon() override;

 private:
  std::unique_ptr<NativeWriter> inner_;
  int ch_ = 0;
  double ratio_ = 1.0;
  soxr* soxr_ = nullptr;
  std::vector<float> buf_;
  bool finished_ = false;
  bool failed_ = false;  // finish failed; a later finish reports it again
};

}  // namespace orvane::audio
