// Seconds to frame positions.  Offsets and durations come from Python
// unchecked: NaN, infinities and huge values are clamped here, before any
// conversion to an integer, so they can neither overflow nor size an
// allocation on their own.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvane::audio {

// Far beyond any real stream, far below int64 overflow in later sums.
constexpr double kMaxFrames = 4.0e18;

inline int64_t clamp_to_frames(double v) {
  if (!(v == v)) return 0;
  if (v >= kMaxFrames) return static_cast<int64_t>(kMaxFrames);
  if (v <= -kMaxFrames) return -static_cast<int64_t>(kMaxFrames);
  return static_cast<int64_t>(v);
}

// round(seconds * rate), halves away from zero.
inline int64_t frames_round(double seconds, int rate) {
  return clamp_to_frames(std::round(seconds * static_cast<double>(rate)));
}

// trunc(seconds * rate).
inline int64_t frames_trunc(double seconds, int rate) {
  return clamp_to_frames(std::trunc(seconds * static_cast<double>(rate)));
}

// The window rule of the WAV, FLAC and MP3 file decoders: start rounded
// (0 for offsets <= 0 or NaN), clamped to the stream; the length rounded and
// limited to the stream (a negative or NaN duration means "to the end").
struct FrameWindow {
  int64_t start = 0;
  int64_t count = 0;
};

inline FrameWindow resolve_window(double offset_s, double duration_s, int sr, int64_t total) {
  FrameWindow w;
  if (total < 0) total = 0;
  w.start = offset_s > 0 ? frames_round(offset_s, sr) : 0;
  if (w.start > total) w.start = total;
  if (w.start < 0) w.start = 0;
  w.count = total - w.start;
  if (duration_s >= 0) {
    int64_t d = frames_round(duration_s, sr);
    if (d < w.count) w.count = d;
  }
  if (w.count < 0) w.count = 0;
  return w;
}

// The window rule of FFmpeg's road, [from, to) in frames of the whole
// decode: both ends at the frame nearest their time (NaN offsets start at
// the beginning; infinite or huge ones are clamped before they become
// positions); a negative offset keeps every frame from the start, the
// duration truncated and counted from there.  `to` is INT64_MAX without a
// duration.
struct FrameSpan {
  int64_t from = 0;
  int64_t to = INT64_MAX;
};

inline FrameSpan libav_window(double offset_s, double duration_s, int sr) {
  FrameSpan w;
  const bool has_dur = duration_s >= 0;
  const double dur = has_dur ? std::min(duration_s, 1e15) : 0.0;
  if (offset_s < 0) {
    if (has_dur) w.to = frames_trunc(dur, sr);
    return w;
  }
  const double off = offset_s > 0 ? std::min(offset_s, 1e15) : 0.0;
  w.from = frames_round(off, sr);
  if (has_dur) w.to = std::max(w.from, frames_round(off + dur, sr));
  return w;
}

}  // namespace orvane::audio
