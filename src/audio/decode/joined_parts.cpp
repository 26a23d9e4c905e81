#include "audio/decode/joined_parts.h"

#include <algorithm>
#include <vector>

#include "audio/time_window.h"

namespace orvane::audio {

bool JoinedWindow::add(DecodedAudio p) {
  if (p.channels < 1 || p.samplerate < 1) return at_ < to_ || !conv_;
  p.data.resize(static_cast<size_t>(p.frames) * p.channels);
  if (!conv_) {
    out_.channels = p.channels;
    out_.samplerate = p.samplerate;
    conv_ = std::make_unique<PartConvert>(p.samplerate, p.channels);
    // NaN offsets start at the beginning; huge ones are clamped before they
    // become positions.
    const int sr = p.samplerate;
    const bool has_dur = duration_s_ >= 0;
    const double dur = has_dur ? std::min(duration_s_, 1e15) : 0.0;
    to_ = INT64_MAX;
    if (offset_s_ < 0) {
      if (has_dur) to_ = frames_trunc(dur, sr);
    } else {
      const double off = offset_s_ > 0 ? std::min(offset_s_, 1e15) : 0.0;
      from_ = frames_round(off, sr);
      if (has_dur) to_ = std::max(from_, frames_round(off + dur, sr));
    }
  } else {
    std::vector<float> converted;
    conv_->push(p.data.data(), p.frames, p.samplerate, p.channels, 0, converted);
    conv_->finish(converted);
    p.data = std::move(converted);
  }
  const int ch = out_.channels;
  const int64_t n = static_cast<int64_t>(p.data.size()) / ch;
  const int64_t lo = std::clamp(from_ - at_, int64_t{0}, n);
  const int64_t hi = std::clamp(to_ - at_, lo, n);
  out_.data.insert(out_.data.end(), p.data.begin() + lo * ch, p.data.begin() + hi * ch);
  at_ += n;
  return at_ < to_;
}

DecodedAudio JoinedWindow::take() {
  out_.frames = out_.channels > 0 ? static_cast<int64_t>(out_.data.size()) / out_.channels : 0;
  return std::move(out_);
}

}  // namespace orvane::audio
