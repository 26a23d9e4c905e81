// Timestamps for the packets of an MP4 sample table written from another
// container's rounded timestamps (a copy out of Matroska or MPEG-TS spaces
// frames of 1024 samples by 1014, 1025 or 1023): where every sample of the
// table decodes to a known count (a codec of fixed frames, PCM, ALAC), a
// packet's place in the whole decode follows from its number in the table.
// Packets stamped with that place are timed to the sample, so that a seek
// lands by the table instead of decoding from the beginning.
#pragma once
#include <cstdint>
#include <vector>

struct AVPacket;

namespace orvane::audio {

class TableClock {
 public:
  TableClock() = default;
  // `stated`: the table's timestamps in ascending order, `lengths`: the
  // samples each decodes to, in ticks of the stream (one a sample), 0 for
  // a sample the decode discards.  Samples before the first kept one keep
  // their own timestamps.
  TableClock(std::vector<int64_t> stated, const std::vector<int64_t>& lengths);
  // The same from each packet's counted place, in ticks of the stream
  // (`counted` ascending, one to each of `stated`), or in samples of
  // `sample_rate` where it is given (ticks longer than a sample, which
  // cannot name one).
  static TableClock of_places(std::vector<int64_t> stated, std::vector<int64_t> counted,
                              int sample_rate = 0);
  bool active() const { return !stated_.empty(); }
  // The rate whose samples the restamped packets are timed in; 0 where
  // they are timed in ticks of the stream.
  int sample_rate() const { return rate_; }
  // Moves a packet whose timestamp the table states to its counted place.
  void restamp(AVPacket* pkt) const;
  // The stated timestamp of the last sample counted at or before `ticks`,
  // for a seek.
  int64_t stated_at(int64_t ticks) const;

 private:
  std::vector<int64_t> stated_, counted_;
  int rate_ = 0;
};

}  // namespace orvane::audio
