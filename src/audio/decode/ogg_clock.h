// Timestamps of Ogg packets after pages the demuxer skipped.
//
// FFmpeg's Ogg demuxer times each packet by the durations of the packets it
// read before; after a page it skips (a damaged or cut one) it counts on as
// if nothing were lost, until it times a packet by a granule position again
// (or, at the end, the last packet takes up the difference).  The granule
// position of each page says where its own packets begin, so after a
// skipped page the packets are moved on by what the page held, until the
// demuxer's own timing catches up.  Its timing is kept everywhere else: the
// clock moves timestamps only across a page of the stream that holds the
// start of a packet and was not read.
#pragma once
#include <cstdint>
#include <vector>

namespace orvane::audio {

// A page of the stream: its byte place, the sample its first packet starts
// at by its granule position (kUnknown where no packet ends on it), and
// whether a packet starts on it.
struct OggPageStart {
  static constexpr int64_t kUnknown = INT64_MIN;
  int64_t pos = 0;
  int64_t start = kUnknown;
  bool starts_packet = false;
};

class OggClock {
 public:
  OggClock() = default;
  explicit OggClock(std::vector<OggPageStart> pages) : pages_(std::move(pages)) {}

  bool active() const { return !pages_.empty(); }
  // After a seek or a restart: the demuxer's timing holds again.
  void reset() {
    last_pos_ = -1;
    has_prev_ = false;
    moved_ = 0;
    prev_end_ = kNone;
  }
  // The pages a seek to sample `at` may land on: the last page whose first
  // packet starts at or before it and the next one whose first packet
  // starts after it (places from the granule positions, as the demuxer
  // times those packets); false where the pages do not bracket it.
  bool pages_around(int64_t at, OggPageStart& before, OggPageStart& after) const;
  // A packet read from byte `pos`, which the demuxer times at sample `pts`
  // and `duration` samples long (0 where it does not say): the sample it
  // starts at.
  int64_t place(int64_t pos, int64_t pts, int64_t duration);

 private:
  static constexpr int64_t kNone = INT64_MIN;
  // A page between bytes `a` and `b` that starts a packet.
  bool skipped_between(int64_t a, int64_t b) const;

  std::vector<OggPageStart> pages_;
  int64_t last_pos_ = -1;
  bool has_prev_ = false;
  int64_t prev_gap_ = 0;      // the page's start less the demuxer's timestamp
  int64_t base_gap_ = 0;      // the same while no page was skipped
  int64_t moved_ = 0;         // samples the skipped pages held, still missing
  int64_t prev_end_ = kNone;  // where the demuxer has the packet before end
};

}  // namespace orvane::audio
