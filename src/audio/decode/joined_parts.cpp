#include "audio/decode/joined_parts.h"

#include <algorithm>
#include <memory>

#include "audio/decode/part_convert.h"
#include "audio/time_window.h"

namespace orvane::audio {

DecodedAudio join_parts(std::vector<DecodedAudio> parts, double offset_s, double duration_s) {
  DecodedAudio out;
  std::unique_ptr<PartConvert> conv;
  int64_t k = 0;
  for (DecodedAudio& p : parts) {
    if (p.channels < 1 || p.samplerate < 1) continue;
    if (!conv) {
      out.channels = p.channels;
      out.samplerate = p.samplerate;
      conv = std::make_unique<PartConvert>(p.samplerate, p.channels);
      out.data = std::move(p.data);
      out.data.resize(static_cast<size_t>(p.frames) * p.channels);
    } else {
      conv->push(p.data.data(), p.frames, p.samplerate, p.channels, k, out.data);
      conv->finish(out.data);
      std::vector<float>().swap(p.data);
    }
    ++k;
  }
  if (!conv) return out;
  const int ch = out.channels, sr = out.samplerate;
  const int64_t total = static_cast<int64_t>(out.data.size()) / ch;
  // NaN offsets start at the beginning; huge ones are clamped before they
  // become positions.
  const bool has_dur = duration_s >= 0;
  const double dur = has_dur ? std::min(duration_s, 1e15) : 0.0;
  int64_t a = 0, b = total;
  if (offset_s < 0) {
    if (has_dur) b = std::min(total, frames_trunc(dur, sr));
  } else {
    const double off = offset_s > 0 ? std::min(offset_s, 1e15) : 0.0;
    a = std::min(frames_round(off, sr), total);
    if (has_dur) b = std::clamp(frames_round(off + dur, sr), a, total);
  }
  if (b < total) out.data.resize(static_cast<size_t>(b) * ch);
  if (a > 0) out.data.erase(out.data.begin(), out.data.begin() + a * ch);
  out.frames = b - a;
  return out;
}

}  // namespace orvane::audio
