// Where decoded frames sit in the whole-stream decode, counted in samples.
//
// The whole decode keeps every sample from the stream's start time on; its
// sample 0 is the first sample at or after that time.  After a seek, frame
// timestamps cannot be taken one by one: some demuxers derive a packet's
// timestamp from a guessed duration (Ogg states positions per page, not per
// packet), so a single frame, or every frame of the page a seek lands on, can
// sit hundreds or thousands of samples away from where its timestamp says.
// Positions are therefore counted from an anchor: a frame whose timestamp
// follows exactly from that of the frame before it, both stated to the
// sample and read from different places of the input (two pages whose
// timestamps agree), and counted on from there by the frames' sample counts.
// The offset between timestamps and whole-decode positions (the origin) is
// learned the same way while decoding from the beginning.
//
// Where each frame's timestamp is read from the frame's own header (FLAC
// frames state their first sample, raw or in Ogg) or from the container's
// own count of every packet's place (MP4's sample table), timestamps are
// `stated`: a frame stated at least one whole frame ahead of the count is
// placed there, from the first such frame's place on, so that a frame lost
// before it (a packet the decoder refused, pages the demuxer skipped)
// leaves a hole where it was; otherwise a frame follows the one before it.  Two
// weaker forms:
// - Ogg's granule positions place Opus frames from the beginning, and
//   after a seek once an anchor is found (not the first page a seek lands
//   on);
// - a Vorbis frame's timestamp is off by up to a quarter of the difference
//   of its block sizes at a change of block size, and the next frame's
//   brings it back: frames are counted on, and moved ahead only where a
//   frame's timestamp follows the one before it exactly and both state a
//   later place.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "audio/time_window.h"

namespace orvane::audio {

class FramePlacer {
 public:
  static constexpr int64_t kNoPts = INT64_MIN;

  // Stream time base num/den, sample rate, start time in seconds; `summed`
  // when the timestamps are frame durations rounded to ticks and added up,
  // which drift from the samples.
  FramePlacer(int tb_num, int tb_den, int sr, double st0, bool summed = false)
      : num_(tb_num), den_(tb_den), sr_(sr), st0_(st0), summed_(summed) {}

  // Timestamps resolve single samples (a tick is no longer than a sample)
  // and are stated, not summed, so a stated timestamp names one sample.
  bool exact_ticks() const {
    return !summed_ && num_ > 0 && den_ > 0 && sr_ > 0 &&
           static_cast<double>(num_) * sr_ <= static_cast<double>(den_);
  }

  // Largest hole a stated timestamp may open, in samples; a frame stated
  // further ahead is damage of its own.
  static constexpr int64_t kMaxHole = int64_t{1} << 20;
  // How far the timestamps of the page a seek lands on may sit from their
  // place, in samples.
  static constexpr int64_t kLandingError = 8192;

  // How far timestamps state places (see above); only where a tick names
  // one sample.
  enum class Stated {
    kNo,
    kFrames,      // every frame, also the first after a seek
    kAnchored,    // from the beginning, and after a seek once anchored
    kAheadOnly,   // counted on; moved ahead where two frames agree
  };
  void set_stated(Stated how) { stated_ = exact_ticks() ? how : Stated::kNo; }
  // Frames may be placed apart from the frames before them: lost ones leave
  // a hole the caller fills with silence.
  bool stated() const { return stated_ != Stated::kNo; }

  // Positions count from the beginning of the stream, with the start trim
  // of the whole decode: samples before the start time are dropped.
  void from_start() {
    seeking_ = false;
    anchored_ = true;
    next_ = 0;
    prev_ = kNoPts;
    unplaced_ = 0;
  }

  // After a seek: frames are unplaced until an anchor is found.
  void after_seek() {
    seeking_ = true;
    anchored_ = false;
    broken_ = false;
    next_ = 0;
    prev_ = kNoPts;
    unplaced_ = 0;
    landed_ = kNoPts;
  }

  struct Place {
    bool known = false;
    int64_t skip = 0;  // leading samples of the frame that are not in the whole decode
    int64_t pos = 0;   // whole-decode position of sample `skip` of the frame
  };

  // One decoded frame of `n` samples with timestamp `pts` (kNoPts when it
  // has none), decoded from the packet at byte `where` (-1 when unknown).
  Place place(int64_t pts, int64_t n, int64_t where) {
    Place p;
    const int64_t ps = pts_samples(pts);
    const bool chained = ps != kNoPts && prev_ != kNoPts && ps == prev_ + prev_n_;
    const bool follows = chained && (where < 0 || where != prev_where_);
    if (!seeking_) {
      // The whole decode's own rule: a frame starting before the start time
      // loses the samples before it, by its timestamp.
      const double ft = pts != kNoPts ? static_cast<double>(pts) * num_ / den_ : st0_;
      if (st0_ > ft) p.skip = std::min(clamp_to_frames(std::round((st0_ - ft) * sr_)), n);
      p.known = true;
      p.pos = next_;
      if (by_timestamp(ps)) {
        if (!has_origin_) {
          origin_ = ps - (p.pos - p.skip);
          has_origin_ = true;
        }
        if (!follows_count(ps - origin_, p.pos - p.skip, n)) p.pos = ps - origin_ + p.skip;
      } else if (ahead(ps, chained, p.pos - p.skip, n)) {
        p.pos = ps - origin_ + p.skip;
      }
      next_ = p.pos + n - p.skip;
      if (follows && !has_origin_) {
        origin_ = ps - (p.pos - p.skip);
        has_origin_ = true;
      }
    } else if (has_origin_ && (stated_ == Stated::kFrames || anchored_) && by_timestamp(ps)) {
      p.known = true;
      p.pos = anchored_ && follows_count(ps - origin_, next_, n) ? next_ : ps - origin_;
      if (!anchored_) first_out_ = p.pos - unplaced_;
      anchored_ = true;
      next_ = p.pos + n;
    } else if (anchored_) {
      p.known = true;
      p.pos = ahead(ps, chained, next_, n) ? ps - origin_ : next_;
      next_ = p.pos + n;
    } else if (follows && has_origin_) {
      anchored_ = true;
      p.known = true;
      p.pos = ps - origin_;
      next_ = p.pos + n;
      first_out_ = p.pos - unplaced_;
    } else {
      if (landed_ == kNoPts && ps != kNoPts && has_origin_) landed_ = ps - origin_;
      // Frames held for the anchor are taken to follow each other; where
      // stated timestamps jump by more than a landing page's own error, a
      // lost page lies among them.
      if (stated_ != Stated::kNo && unplaced_ > 0 && ps != kNoPts && prev_ != kNoPts &&
          std::llabs(ps - (prev_ + prev_n_)) > kLandingError)
        broken_ = true;
      unplaced_ += n;
    }
    prev_ = ps;
    prev_n_ = n;
    prev_where_ = where;
    return p;
  }

  bool has_origin() const { return has_origin_; }
  // Timestamps are taken from another clock from now on: the origin is
  // learned again.
  void forget_origin() { has_origin_ = false; }
  int64_t origin() const { return origin_; }
  void set_origin(int64_t o) {
    origin_ = o;
    has_origin_ = true;
  }
  // After a seek, once anchored: the position of the first sample the
  // decoder gave after the seek (the pre-roll runs from there).
  int64_t first_out() const { return first_out_; }
  // After a seek: roughly where it landed (the first stated timestamp,
  // trusted no further), kNoPts when nothing was timed yet.
  int64_t landed() const { return landed_; }
  bool seeking() const { return seeking_; }
  // After a seek, before the anchor: the frames held so far do not follow
  // each other, so they cannot be placed back from the anchor.
  bool unplaced_broken() const { return broken_; }
  bool anchored() const { return anchored_; }

  // Whole-decode position -> timestamp in ticks (rounded down, held far
  // inside int64), for seeks.
  int64_t ticks_of(int64_t pos) const {
    const double s = static_cast<double>(pos) + static_cast<double>(origin_);
    const double t = std::floor(s * den_ / (static_cast<double>(num_) * sr_));
    return static_cast<int64_t>(std::max(-4.0e18, std::min(t, 4.0e18)));
  }

 private:
  bool by_timestamp(int64_t ps) const {
    return ps != kNoPts && (stated_ == Stated::kFrames || stated_ == Stated::kAnchored);
  }
  // A decoded frame follows the one before it: a frame of `n` samples
  // counted to `at` and stated at `stated` shows a frame lost before it
  // only where it is stated at least one whole frame ahead.  Timestamps
  // that count samples only roughly (durations rounded to milliseconds on
  // their way through another container) must not open holes or overlap
  // frames; a place stated behind is the caller's to weigh.
  static bool follows_count(int64_t stated, int64_t at, int64_t n) {
    return stated >= at && stated - at < std::max<int64_t>(n, 1);
  }
  // A frame counted to `at` whose timestamp follows that of the frame
  // before it exactly, both stating a place a whole frame or more ahead of
  // the count: a hole before the frame before, which stays where it was
  // counted (one frame, decoded across the hole, lies before the silence
  // instead of after it).
  bool ahead(int64_t ps, bool chained, int64_t at, int64_t n) const {
    if (stated_ != Stated::kAheadOnly || !chained || !has_origin_) return false;
    const int64_t d = ps - origin_ - at;
    return d >= std::max<int64_t>(n, 1) && d <= kMaxHole;
  }

  int64_t pts_samples(int64_t pts) const {
    if (pts == kNoPts || !exact_ticks()) return kNoPts;
    const double s = static_cast<double>(pts) * num_ * sr_ / den_;
    if (!(std::fabs(s) < 4.0e15)) return kNoPts;
    return static_cast<int64_t>(std::llround(s));
  }

  int num_, den_, sr_;
  double st0_;
  bool summed_;
  Stated stated_ = Stated::kNo;
  bool broken_ = false;
  bool seeking_ = false;
  bool anchored_ = true;
  int64_t next_ = 0;
  int64_t prev_ = kNoPts;
  int64_t prev_n_ = 0;
  int64_t prev_where_ = -1;
  int64_t unplaced_ = 0;
  int64_t first_out_ = 0;
  int64_t landed_ = kNoPts;
  bool has_origin_ = false;
  int64_t origin_ = 0;
};

}  // namespace orvane::audio
