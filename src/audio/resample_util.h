// soxr wrappers for interleaved float32 audio and the option parsers of the
// load and resample functions.
#pragma once
#include <cstdint>
#include <string>

#include "audio/buffer.h"

typedef struct soxr* soxr_t;

namespace orvane::audio {

// Sets flush-to-zero and denormals-are-zero on the calling thread for the
// guard's life and restores the caller's mode afterwards, so that Python code
// never runs with a floating-point mode it did not choose.
class DenormalGuard {
 public:
  DenormalGuard();
  ~DenormalGuard();
  DenormalGuard(const DenormalGuard&) = delete;
  DenormalGuard& operator=(const DenormalGuard&) = delete;

 private:
  unsigned saved_;
};

// The widest conversion served, either way: beyond it soxr's filters grow
// without bound (a ratio of 10^6 never finishes) while no audio use is
// left.
constexpr double kMaxRateRatio = 4096.0;

// The most channels a file this package reads holds (libsndfile's limit,
// and that of FFmpeg's PCM decoders): a conversion of more is refused, as
// it is nearly always a (channels, frames) array taken for (frames,
// channels), whose frames soxr would set up as channels.
constexpr int kMostChannels = 1024;

// Fails with std::invalid_argument (ValueError in Python) "orvane/soxr: rate
// ratio out of range ..." when both rates are positive and out/in lies
// outside [1/kMaxRateRatio, kMaxRateRatio]; other rates are left to soxr.
void check_soxr_ratio(double in_rate, double out_rate);

// Streaming converter, float32 interleaved in and out; owned by the caller
// (soxr_delete).  Fails with "orvane/soxr: " + soxr's text.
soxr_t create_soxr_f32(double in_rate, double out_rate, unsigned channels,
                       unsigned recipe);

// Input frames per soxr call in streaming mode, and the largest input that
// converts in one shot.
uint64_t soxr_div_len(double in_rate, double out_rate);

// Converts a whole buffer; returns the output frames written (at most
// out_cap_frames).  Runs under a DenormalGuard.
uint64_t oneshot_soxr_f32(const float* in, uint64_t in_frames, float* out,
                          uint64_t out_cap_frames, double in_rate, double out_rate,
                          unsigned channels, unsigned recipe);

// "soxr_qq" 0, "soxr_lq" 1, "soxr_mq" 2, "soxr_hq" 4, "auto" 4,
// "soxr_vhq" 6; anything else fails with
// "orvane: unknown res_type '<name>' (soxr_qq|lq|mq|hq|vhq)".
unsigned soxr_recipe_for(const std::string& res_type);

// A copy of `in` when out_sr < 1, the rates match, there are no frames or
// the input rate is below 1; otherwise the one-shot conversion to out_sr.
DecodedAudio resample_soxr(const DecodedAudio& in, int out_sr, unsigned recipe);

// "float32" -> false, "int16" -> true; anything else fails with
// "orvane: dtype must be 'float32' or 'int16'".
bool parse_dtype(const std::string& dtype);

}  // namespace orvane::audio
