#include "audio/stream.h"

#include <soxr.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "audio/error.h"
#include "audio/resample_util.h"
#include "audio/simd.h"

namespace orvane::audio {

namespace {
constexpr int64_t kChunk = 8192;         // native frames per resampler feed
constexpr int64_t kMonoPiece = 65536;    // native frames per downmix pass
constexpr double kInt64Limit = 9.2e18;   // below INT64_MAX, exactly representable

[[noreturn]] void fail(const std::string& msg) { detail::fail("stream", msg); }
}  // namespace

AudioStream::AudioStream(const std::string& path, int out_sr, bool mono, unsigned recipe,
                         int stream)
    : src_(open_reader(path, stream)) {
  if (!src_ || src_->channels <= 0 || src_->samplerate <= 0) {
    src_.reset();
    fail("cannot open " + path + reader_refusal(path, stream));
  }
  init(out_sr, mono, recipe);
}

AudioStream::AudioStream(std::unique_ptr<NativeReader> src, int out_sr, bool mono,
                         unsigned recipe)
    : src_(std::move(src)) {
  if (!src_ || src_->channels <= 0 || src_->samplerate <= 0) {
    src_.reset();
    fail("invalid native reader");
  }
  init(out_sr, mono, recipe);
}

void AudioStream::init(int out_sr, bool mono, unsigned recipe) {
  mono_ = mono && src_->channels != 1;
  out_ch_ = mono_ ? 1 : src_->channels;
  if (out_sr < 1) {
    out_sr_ = src_->samplerate;
    return;
  }
  out_sr_ = out_sr;
  if (out_sr_ != src_->samplerate)
    soxr_ = create_soxr_f32(src_->samplerate, out_sr_, static_cast<unsigned>(out_ch_), recipe);
}

AudioStream::~AudioStream() {
  if (soxr_) soxr_delete(soxr_);
  soxr_ = nullptr;
}

int64_t AudioStream::read_native_mono(float* dst, int64_t frames) {
  if (!mono_) {
    // A reader may deliver a block in several reads; only a read of
    // nothing is the end, so that a short block means the end to callers.
    int64_t done = 0;
    while (done < frames) {
      const int64_t got = src_->read(dst + done * out_ch_, frames - done);
      if (got <= 0) break;
      done += got;
    }
    return done;
  }
  // Downmix in bounded pieces so that a huge request does not size the
  // native scratch to frames x channels at once.
  const int ch = src_->channels;
  int64_t done = 0;
  while (done < frames) {
    const int64_t want = std::min(kMonoPiece, frames - done);
    if (nat_.size() < static_cast<size_t>(want * ch)) nat_.resize(static_cast<size_t>(want * ch));
    const int64_t got = src_->read(nat_.data(), want);
    if (got <= 0) break;
    downmix_frames(nat_.data(), ch, dst + done, got);
    done += got;
  }
  return done;
}

int64_t AudioStream::read(float* out, int64_t frames) {
  if (frames < 1) return 0;
  if (!soxr_) return read_native_mono(out, frames);
  DenormalGuard ftz;
  int64_t produced = 0;
  size_t odone = 0;
  do {
    const float* in = nullptr;
    size_t in_frames = 0;
    if (in_pos_ < in_have_ && !drained_) {
      in = in_buf_.data() + in_pos_ * out_ch_;
      in_frames = static_cast<size_t>(in_have_ - in_pos_);
    } else if (!drained_) {
      in_buf_.resize(static_cast<size_t>(out_ch_ * kChunk));
      const int64_t n = read_native_mono(in_buf_.data(), kChunk);
      in_pos_ = 0;
      in_have_ = n > 0 ? n : 0;
      if (n <= 0) {
        drained_ = true;
      } else {
        in = in_buf_.data();
        in_frames = static_cast<size_t>(n);
      }
    }
    size_t idone = 0;
    odone = 0;
    soxr_process(soxr_, in, in_frames, &idone, out + produced * out_ch_,
                 static_cast<size_t>(frames - produced), &odone);
    in_pos_ += static_cast<int64_t>(idone);
    produced += static_cast<int64_t>(odone);
  } while ((odone > 0 || !drained_) && produced < frames);
  return produced;
}

bool AudioStream::seek(int64_t out_frame) {
  if (out_frame < 0) return false;
  int64_t pos = out_frame;
  if (out_sr_ != src_->samplerate) {
    const double p = static_cast<double>(out_frame) * src_->samplerate / out_sr_ + 0.5;
    if (!(p < kInt64Limit)) return false;
    pos = static_cast<int64_t>(p);
  }
  // Past the end of a stream of known length a seek lands at the end, on
  // every kind of reader: left to the readers, some refused it and stayed,
  // others went to the end, and one (an MP3 whose length tag disagrees with
  // its frames) went to the end and answered false.
  if (src_->total >= 0) pos = std::min(pos, src_->total);
  if (!src_->seek(pos)) return false;
  drained_ = false;
  in_pos_ = in_have_ = 0;
  if (soxr_) soxr_clear(soxr_);
  return true;
}

int64_t AudioStream::out_length() const {
  const int64_t total = src_->total;
  if (total < 0) return -1;
  if (out_sr_ == src_->samplerate) return total;
  // What the reads deliver: soxr ends a stream at its input's length times
  // the rate ratio rounded half up (a truncated ratio stated one frame
  // fewer than the reads gave wherever its fraction was a half or more).
  // Exact in integers, where doubles would round large totals.
  const __int128 in = src_->samplerate;
  const __int128 n = (2 * static_cast<__int128>(total) * out_sr_ + in) / (2 * in);
  return n <= INT64_MAX ? static_cast<int64_t>(n) : -1;
}

}  // namespace orvane::audio
