/*
 * Brings pushed frames of interleaved floats to the stream's own rate and channel count, one part
 * at a time. A push in the stream's layout is appended untouched, while any other opens a part
 * that lasts until its layout or number changes. Such a part is mixed down first, resampled next
 * and copied out to more channels last. The resampler holds samples back between pushes, so the
 * caller must call finish after the last one; reset and destruction discard them.
 */
#include "audio/decode/part_convert.h"

#include <soxr.h>

#include <algorithm>
#include <string>

#include "audio/error.h"
#include "audio/resample_util.h"
#include "audio/simd.h"

namespace orvane::audio {

PartConvert::~PartConvert() { reset(); }

int64_t PartConvert::converted_frames(int64_t n, int64_t in_rate, int64_t out_rate) {
  if (in_rate == out_rate) return std::max<int64_t>(n, 0);
  if (n <= 0 || in_rate <= 0 || out_rate <= 0) return 0;
  // Adding in_rate to the doubled product rounds halves up: 1000 frames from 48000 to 44100 make
  // 918.75, so 919. The product can pass 64 bits, hence the wider type.
  const __int128 num = static_cast<__int128>(2) * n * out_rate + in_rate;
  const __int128 q = num / (static_cast<__int128>(2) * in_rate);
  return q > INT64_MAX ? INT64_MAX : static_cast<int64_t>(q);
}

void PartConvert::check(int channels, int64_t rate, int to_channels, int64_t to_rate) {
  if (channels < 1 || rate < 1)
    detail::fail("libav", "a part of the stream has no channels or no rate");
  // Six channels to one and one to six pass; six to two fails.
  if (channels != to_channels && to_channels != 1 && channels != 1)
    detail::fail("libav", "a part of " + std::to_string(channels) +
                              " channels cannot become " + std::to_string(to_channels) +
                              " (channels are mixed down to one or copied from one only)");
  if (rate != to_rate) check_soxr_ratio(static_cast<double>(rate), static_cast<double>(to_rate));
}

void PartConvert::reset() {
  if (soxr_) soxr_delete(soxr_);
  soxr_ = nullptr;
  pending_ = false;
  part_ = -1;
  in_frames_ = out_frames_ = 0;
}

void PartConvert::start(int rate, int channels, int64_t part) {
  check(channels, rate, channels_, rate_);
  reset();
  part_rate_ = rate;
  part_channels_ = channels;
  part_ = part;
  // Stays false for a part already in the stream's layout, so push comes through here again on
  // each call, with nothing held to lose.
  pending_ = rate != rate_ || channels != channels_;
  if (rate != rate_) {
    // Mixed down before, copied out after: the resampler runs on the fewer.
    const unsigned ch = static_cast<unsigned>(channels == channels_ ? channels : 1);
    soxr_ = create_soxr_f32(rate, rate_, ch, soxr_recipe_for("soxr_hq"));
  }
}

void PartConvert::push(const float* in, int64_t n, int rate, int channels, int64_t part,
                       std::vector<float>& out) {
  if (!pending_ || rate != part_rate_ || channels != part_channels_ || part != part_) {
    finish(out);
    start(rate, channels, part);
  }
  // Tested after the change of part, so an empty push still ends the part before.
  if (n <= 0) return;
  if (!pending_) {
    out.insert(out.end(), in, in + n * channels);
    return;
  }
  // Counted before converting, because convert caps its output by this total.
  in_frames_ += n;
  convert(in, n, out);
}

void PartConvert::finish(std::vector<float>& out) {
  if (!pending_) return;
  if (soxr_) convert(nullptr, 0, out);
  // soxr delivers round(n * ratio) for a whole input; should it ever fall
  // short, the part still holds the length every other road counts.
  const int64_t want = converted_frames(in_frames_, part_rate_, rate_);
  if (out_frames_ < want)
    out.resize(out.size() + static_cast<size_t>(want - out_frames_) * channels_, 0.0f);
  reset();
}

void PartConvert::convert(const float* in, int64_t n, std::vector<float>& out) {
  const int c = channels_, pc = part_channels_;
  const bool drain = in == nullptr;
  // Channels first where they become fewer.
  const int k = pc == c ? c : 1;
  const float* src = in;
  if (!drain && pc > k) {
    mixed_.resize(static_cast<size_t>(n));
    downmix_frames(in, pc, mixed_.data(), n);
    src = mixed_.data();
  }
  int64_t m = n;
  if (soxr_) {
    DenormalGuard ftz;
    // Room for what the input converts to, and more for a drain.
    const int64_t room = converted_frames(n, part_rate_, rate_) + 1024;
    int64_t done_in = 0;
    m = 0;
    for (;;) {
      // Growing keeps what earlier rounds wrote, but may move the buffer, so its address is taken
      // afresh each round.
      resampled_.resize(static_cast<size_t>(m + room) * k);
      size_t idone = 0, odone = 0;
      const soxr_error_t err =
          soxr_process(soxr_, drain ? nullptr : src + done_in * k,
                       drain ? 0 : static_cast<size_t>(n - done_in), &idone,
                       resampled_.data() + m * k, static_cast<size_t>(room), &odone);
      if (err) detail::fail("libav", std::string("resampling a part: ") + err);
      done_in += static_cast<int64_t>(idone);
      m += static_cast<int64_t>(odone);
      // A full output buffer may mean more is waiting, so feeding goes on even once all input is
      // taken; a drain ends at the first call that gives nothing.
      if (drain ? odone == 0 : (done_in >= n && odone < static_cast<size_t>(room))) break;
    }
    src = resampled_.data();
  }
  // Never past the part's length: what the whole part converts to, so far.
  const int64_t cap = converted_frames(in_frames_, part_rate_, rate_);
  // With 1000 frames in at 48000, 900 out at 44100 and 25 more drained, 919 - 900 = 19 are kept.
  m = std::clamp<int64_t>(cap - out_frames_, 0, m);
  out_frames_ += m;
  if (k == c) {
    out.insert(out.end(), src, src + m * c);
    return;
  }
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(m) * c);
  float* dst = out.data() + at;
  // Here k is 1, so src holds one sample a frame.
  for (int64_t i = 0; i < m; ++i)
    for (int j = 0; j < c; ++j) dst[i * c + j] = src[i];
}

}  // namespace orvane::audio
