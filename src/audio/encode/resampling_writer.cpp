/*
 * Converts interleaved float frames to another sample rate with a streaming soxr converter and
 * passes the result to the inner writer. Each write may leave some output inside soxr, which comes
 * out in a later write or when finish drains it. Finish or abandon sets `finished_`, which keeps
 * the destructor from finishing the output again.
 */
#include "audio/encode/resampling_writer.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <soxr.h>

#include "audio/resample_util.h"

namespace orvane::audio {
namespace {

[[noreturn]] void soxr_fail(soxr_error_t e) {
  throw std::runtime_error(std::string("orvane/soxr: ") + (e ? e : "unknown error"));
}

constexpr size_t kFlushFrames = 8192;

}  // namespace

ResamplingWriter::ResamplingWriter(std::unique_ptr<NativeWriter> inner, int in_sr, int out_sr,
                                   int channels, unsigned recipe)
    : inner_(std::move(inner)), ch_(channels),
      ratio_(static_cast<double>(out_sr) / static_cast<double>(in_sr)) {
  try {
    if (channels < 1) throw std::runtime_error("orvane/soxr: bad parameters");
    soxr_ = create_soxr_f32(in_sr, out_sr, static_cast<unsigned>(channels), recipe);
  } catch (...) {
    // An output that never got a converter is not completed as if it were
    // finished.
    inner_->abandon();
    throw;
  }
}

ResamplingWriter::~ResamplingWriter() {
  if (!finished_) {
    try {
      // Completes an output whose caller never called finish; errors are swallowed because a
      // destructor must not throw.
      finish();
    } catch (...) {
    }
  }
  if (soxr_) soxr_delete(soxr_);
}

void ResamplingWriter::write(const float* in, int64_t frames) {
  if (frames < 1) return;
  // Room for the expected output plus 256 frames of slack: 1000 frames from 44100 to 48000 Hz give
  // 1088 + 256 = 1344.
  const size_t cap = static_cast<size_t>(std::floor(static_cast<double>(frames) * ratio_)) + 256;
  buf_.resize(cap * static_cast<size_t>(ch_));
  DenormalGuard ftz;
  int64_t consumed = 0;
  for (;;) {
    size_t idone = 0, odone = 0;
    const soxr_error_t e =
        soxr_process(soxr_, in + consumed * ch_, static_cast<size_t>(frames - consumed), &idone,
                     buf_.data(), cap, &odone);
    if (e) soxr_fail(e);
    consumed += static_cast<int64_t>(idone);
    if (odone > 0) inner_->write(buf_.data(), static_cast<int64_t>(odone));
    // A pass that neither takes input nor gives output ends the loop, which could otherwise spin
    // forever.
    if ((idone == 0 && odone == 0) || consumed >= frames) break;
  }
}

void ResamplingWriter::finish() {
  if (finished_) {
    // A finish that failed is reported again, as the inner writer does.
    if (failed_) inner_->finish();
    return;
  }
  // Set before the work, so that after a throw the destructor does not drain soxr a second time.
  finished_ = true;
  try {
    buf_.resize(kFlushFrames * static_cast<size_t>(ch_));
    DenormalGuard ftz;
    for (;;) {
      size_t idone = 0, odone = 0;
      // Null input tells soxr that the stream has ended; calls repeat until it returns no more
      // frames.
      const soxr_error_t e =
          soxr_process(soxr_, nullptr, 0, &idone, buf_.data(), kFlushFrames, &odone);
      if (e) soxr_fail(e);
      if (odone == 0) break;
      inner_->write(buf_.data(), static_cast<int64_t>(odone));
    }
    inner_->finish();
  } catch (...) {
    failed_ = true;
    throw;
  }
}

std::vector<uint8_t> ResamplingWriter::take_bytes() { return inner_->take_bytes(); }

void ResamplingWriter::abandon() {
  finished_ = true;
  inner_->abandon();
}

}  // namespace orvane::audio
