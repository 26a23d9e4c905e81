#include "audio/decode/ogg_clock.h"

#include <algorithm>

namespace orvane::audio {

namespace {
bool before(const OggPageStart& p, int64_t pos) { return p.pos < pos; }
}  // namespace

bool OggClock::skipped_between(int64_t a, int64_t b) const {
  auto it = std::upper_bound(pages_.begin(), pages_.end(), a,
                             [](int64_t v, const OggPageStart& p) { return v < p.pos; });
  for (; it != pages_.end() && it->pos < b; ++it)
    if (it->starts_packet) return true;
  return false;
}

bool OggClock::pages_around(int64_t at, OggPageStart& before, OggPageStart& after) const {
  bool found = false;
  for (const OggPageStart& p : pages_) {
    if (!p.starts_packet || p.start == OggPageStart::kUnknown) continue;
    // Granules that go back (damage, a join) bracket nothing.
    if (found && p.start <= before.start) return false;
    if (p.start > at) {
      after = p;
      return found;
    }
    before = p;
    found = true;
  }
  return false;
}

int64_t OggClock::place(int64_t pos, int64_t pts, int64_t duration) {
  // The demuxer timing a packet of the page by the granules itself once
  // more: a jump from where the packet before it ended.
  const int64_t jump = prev_end_ == kNone ? 0 : pts - prev_end_;
  prev_end_ = duration > 0 ? pts + duration : kNone;
  if (pos < 0 || pos == last_pos_) {
    if (jump > 0) moved_ = std::max<int64_t>(moved_ - jump, 0);
    return pts + moved_;
  }
  auto it = std::lower_bound(pages_.begin(), pages_.end(), pos, before);
  if (it != pages_.end() && it->pos == pos && it->start != OggPageStart::kUnknown) {
    const int64_t gap = it->start - pts;
    if (!has_prev_) {
      base_gap_ = gap;
    } else if (gap > prev_gap_ && last_pos_ >= 0 && pos > last_pos_ &&
               skipped_between(last_pos_, pos)) {
      // Pages not read: the packets after them are moved on by what they
      // held.
      moved_ = std::max(moved_, gap - base_gap_);
    } else if (gap < prev_gap_) {
      // The demuxer timing by the granules itself once more (after a seek,
      // or after its own resync), or the last page's granule cutting its
      // packets short: nothing is moved beyond what is still missing.
      moved_ = std::min(moved_, std::max<int64_t>(gap - base_gap_, 0));
    } else if (gap == prev_gap_) {
      // Two pages read in a row agree: the demuxer's own offset.
      base_gap_ = gap - moved_;
    }
    prev_gap_ = gap;
    has_prev_ = true;
  }
  last_pos_ = pos;
  return pts + moved_;
}

}  // namespace orvane::audio
