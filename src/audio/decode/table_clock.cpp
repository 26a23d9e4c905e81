/*
 * Replaces the timestamps a table states with counted ones, and maps counted ticks back to stated
 * ones. Two parallel arrays carry this, and an entry's index ties its two times together. Input
 * that fails the order or size checks leaves both empty, and restamp then changes nothing.
 */
#include "audio/decode/table_clock.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/avutil.h>
}

#include <algorithm>
#include <functional>
#include <utility>

namespace orvane::audio {

TableClock::TableClock(std::vector<int64_t> stated, const std::vector<int64_t>& lengths)
    : stated_(std::move(stated)) {
  // Each packet is found by its timestamp: they must rise strictly.
  if (stated_.size() != lengths.size() ||
      std::adjacent_find(stated_.begin(), stated_.end(), std::greater_equal<int64_t>()) !=
          stated_.end()) {
    stated_.clear();
    return;
  }
  counted_.resize(stated_.size());
  bool kept = false;
  int64_t at = 0;
  for (size_t i = 0; i < stated_.size(); ++i) {
    // Counting starts at the first packet with a length; those before keep their stated time.
    // Stated 0, 1000, 2030 with lengths 0, 1024, 1024 give 0, 1000, 2024.
    if (!kept && lengths[i] > 0) {
      kept = true;
      at = stated_[i];
    }
    counted_[i] = kept ? at : stated_[i];
    at += lengths[i];
  }
}

TableClock TableClock::of_places(std::vector<int64_t> stated, std::vector<int64_t> counted,
                                 int sample_rate) {
  TableClock c;
  // Counted places may repeat but not fall, since stated_at searches them in order.
  if (stated.size() != counted.size() ||
      std::adjacent_find(stated.begin(), stated.end(), std::greater_equal<int64_t>()) !=
          stated.end() ||
      !std::is_sorted(counted.begin(), counted.end()))
    return c;
  c.stated_ = std::move(stated);
  c.counted_ = std::move(counted);
  c.rate_ = sample_rate > 0 ? sample_rate : 0;
  return c;
}

void TableClock::restamp(AVPacket* pkt) const {
  const int64_t t = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  if (t == AV_NOPTS_VALUE) return;
  const auto it = std::lower_bound(stated_.begin(), stated_.end(), t);
  if (it == stated_.end() || *it != t) return;
  // One shift moves both timestamps, so the distance between pts and dts stays.
  const int64_t shift = counted_[static_cast<size_t>(it - stated_.begin())] - t;
  if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += shift;
  if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += shift;
}

// Needs a non-empty table. Among equal counted places the last entry wins, and ticks before the
// first give the first stated time.
int64_t TableClock::stated_at(int64_t ticks) const {
  const auto it = std::upper_bound(counted_.begin(), counted_.end(), ticks);
  if (it == counted_.begin()) return stated_.front();
  return stated_[static_cast<size_t>(it - counted_.begin()) - 1];
}

}  // namespace orvane::audio
