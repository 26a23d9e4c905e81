/*
 * Positions every part by a running count of joined frames and copies out its overlap with a
 * window fixed by the first usable part's rate; take() comes last.
 */
#include "audio/decode/joined_parts.h"

#include <algorithm>
#include <vector>

#include "audio/time_window.h"

namespace orvane::audio {

bool JoinedWindow::add(DecodedAudio p) {
  // Until a first usable part sets the window, both bounds are 0, so !conv_ keeps parts coming.
  if (p.channels < 1 || p.samplerate < 1) return at_ < to_ || !conv_;
  p.data.resize(static_cast<size_t>(p.frames) * p.channels);
  if (!conv_) {
    out_.channels = p.channels;
    out_.samplerate = p.samplerate;
    conv_ = std::make_unique<PartConvert>(p.samplerate, p.channels);
    const FrameSpan w = libav_window(offset_s_, duration_s_, p.samplerate);
    from_ = w.from;
    to_ = w.to;
  } else {
    std::vector<float> converted;
    conv_->push(p.data.data(), p.frames, p.samplerate, p.channels, 0, converted);
    conv_->finish(converted);
    p.data = std::move(converted);
  }
  const int ch = out_.channels;
  const int64_t n = static_cast<int64_t>(p.data.size()) / ch;
  // With at_ 1000, n 500 and window 1200 to 1300, frames 200 to 300 are kept.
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
