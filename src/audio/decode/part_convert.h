// Parts of a stream decoded in another rate or channel count than its first
// part (a later link of a chained Ogg file, or wherever a decoder's output
// changes part-way), brought to the first part's, so that a stream decodes
// whole in one layout instead of ending where it changes.
//
// Channels follow the package's own rules: many to one is the channel mean
// (as `mono` mixes down), one to many copies the channel into every output
// channel (mixing that down again gives the channel back); other changes
// have no rule and fail.  The rate is converted by soxr at the quality the
// load functions use by default ("soxr_hq"), each part alone from its first
// sample to its last, so that a part converts as it would cut out of the
// stream and resampled on its own, and holds converted_frames() of its
// length.
#pragma once
#include <cstdint>
#include <vector>

typedef struct soxr* soxr_t;

namespace orvane::audio {

class PartConvert {
 public:
  // The stream's rate and channel count: what every part becomes.
  PartConvert(int rate, int channels) : rate_(rate), channels_(channels) {}
  ~PartConvert();
  PartConvert(const PartConvert&) = delete;
  PartConvert& operator=(const PartConvert&) = delete;

  // Frames of a part of `n` frames at `in_rate` converted to `out_rate`:
  // what soxr delivers for a whole input, n * out / in rounded half up.
  static int64_t converted_frames(int64_t n, int64_t in_rate, int64_t out_rate);

  // Fails (std::runtime_error, tag "libav") unless a part of `channels` at
  // `rate` can be converted to `to_channels` at `to_rate`.
  static void check(int channels, int64_t rate, int to_channels, int64_t to_rate);

  int channels() const { return channels_; }

  // A frame of this layout goes to the result as it is: the stream's own
  // layout, with no converted part still to end.
  bool passes(int rate, int channels) const {
    return !pending_ && rate == rate_ && channels == channels_;
  }

  // Appends `n` interleaved frames of `channels` at `rate` to `out`,
  // converted.  `part` names the part they belong to where the caller knows
  // it (an Ogg link; -1 otherwise); a change of it or of the layout ends the
  // part before, whose last samples come first.
  void push(const float* in, int64_t n, int rate, int channels, int64_t part,
            std::vector<float>& out);
  // Ends the current part: appends what the resampler still holds.
  void finish(std::vector<float>& out);
  // Drops the current part unfinished (decoding starts again elsewhere).
  void reset();

 private:
  void start(int rate, int channels, int64_t part);
  // `n` frames of the part's layout to `out`, through the channel rule and
  // the resampler; null input with n = 0 drains the resampler.
  void convert(const float* in, int64_t n, std::vector<float>& out);

  int rate_, channels_;
  // The current part: its layout, the frames given and appended.
  bool pending_ = false;
  int part_rate_ = 0, part_channels_ = 0;
  int64_t part_ = -1;
  int64_t in_frames_ = 0, out_frames_ = 0;
  soxr_t soxr_ = nullptr;
  std::vector<float> mixed_, resampled_;
};

}  // namespace orvane::audio
