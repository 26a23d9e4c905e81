// The trimming of an Ogg stream, taken over from FFmpeg's decoder (which is
// told to leave it alone): each link drops its start skip and ends at its
// length (ogg_links), counted in decoded samples from the link's start.
// Packets and frames are put in links by their byte positions; those of a
// link's stream after its end-of-stream page are kept from the decoder.
// Before the
// first audio packet of a later link the decoder is emptied, so that the
// link decodes from a fresh state as it would alone; the header packets of
// later links are kept from the decoder, except Vorbis headers, on which it
// sets itself up again; an Opus or FLAC decoder is set up again from the
// link's own header (channels, mapping and gain; rate and block sizes).  Links of
// another rate or channel count than the first count as long as they are
// once converted to the first one's (PartConvert).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/decode/ogg_links.h"
#include "audio/decode/part_convert.h"

namespace orvane::audio {

class LinkTrim {
 public:
  LinkTrim() = default;
  explicit LinkTrim(std::vector<OggLink> links) : links_(std::move(links)) {}

  bool active() const { return !links_.empty(); }
  bool chained() const { return links_.size() > 1; }
  const std::vector<OggLink>& links() const { return links_; }
  // Frames of the whole decode, at the first link's rate; -1 without links.
  int64_t length() const {
    if (links_.empty()) return -1;
    // Each link is below 2^52 (converted, below 2^52 * 4096); the sum
    // saturates far inside int64 however many.
    const int64_t rate = links_[0].rate;
    int64_t n = 0;
    for (const OggLink& l : links_)
      n = std::min(n + PartConvert::converted_frames(l.length, l.rate, rate), int64_t{1} << 62);
    return n;
  }
  // The link of the frame last kept (keep), for telling parts apart.
  int64_t current() const { return static_cast<int64_t>(counted_); }

  // Decoding starts again from the first byte.
  void restart() {
    admitted_ = 0;
    counted_ = 0;
    done_ = 0;
  }

  // After admit() asked for a flush: the header the decoder is set up again
  // from instead (a later Opus or FLAC link's), null when a flush does.
  const std::vector<uint8_t>* new_head() const {
    const OggLink& l = links_[admitted_];
    return admitted_ > 0 && !l.head.empty() ? &l.head : nullptr;
  }

  // A packet read from byte `pos`: false keeps it from the decoder; `flush`
  // is set when the decoder must be emptied before it.
  bool admit(int64_t pos, bool& flush) {
    flush = false;
    if (!active() || pos < 0) return true;
    const size_t k = link_of(pos);
    if (pos >= links_[k].stream_end) return false;
    if (k == 0 || pos >= links_[k].audio_byte) {
      if (k != admitted_) flush = true;
      admitted_ = k;
      return true;
    }
    return links_[k].codec == OggCodec::Vorbis;
  }

  // A frame of `n` samples decoded from the packet at byte `pos`, counted
  // from its link's start: the samples [from, to) of it that the stream
  // holds.
  void keep(int64_t pos, int64_t n, int64_t& from, int64_t& to) {
    from = 0;
    to = n;
    if (!active()) return;
    const size_t k = pos < 0 ? counted_ : link_of(pos);
    if (k != counted_) {
      counted_ = k;
      done_ = 0;
    }
    const OggLink& l = links_[k];
    from = std::clamp<int64_t>(l.start_skip - done_, 0, n);
    to = std::clamp<int64_t>(l.start_skip + l.length - done_, from, n);
    done_ += n;
  }

 private:
  size_t link_of(int64_t pos) const {
    size_t k = 0;
    while (k + 1 < links_.size() && links_[k + 1].begin_byte <= pos) ++k;
    return k;
  }

  std::vector<OggLink> links_;
  size_t admitted_ = 0;
  size_t counted_ = 0;
  int64_t done_ = 0;
};

}  // namespace orvane::audio
