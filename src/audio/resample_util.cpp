#include "audio/resample_util.h"

#include <soxr.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace orvane::audio {
namespace {

constexpr unsigned kFtzDaz = 0x8040;  // MXCSR flush-to-zero | denormals-are-zero

[[noreturn]] void soxr_fail(const std::string& msg) {
  // soxr's own word for a failed allocation is a MemoryError as any other.
  if (msg == "out of memory") throw std::bad_alloc();
  throw std::runtime_error("orvane/soxr: " + msg);
}

// soxr leaves the results of most of its allocations unchecked (a failure
// is a crash inside it), and its buffers grow with the frames each call
// hands it times the channels: each call is handed at most this many
// samples, and the memory soxr will take is asked of the system first, so
// that a shortage is a MemoryError here.  The samples are the same: soxr
// streams a buffer in any blocks to the bit what it converts in one shot.
constexpr uint64_t kFeedSamples = uint64_t{1} << 20;
// Filter state and buffers soxr keeps per channel (at most ~100 KB
// measured for the very-high-quality recipe), with room to spare.
constexpr uint64_t kSoxrChannelBytes = uint64_t{256} << 10;

uint64_t feed_frames(uint64_t div_len, unsigned channels) {
  return std::max<uint64_t>(1, std::min<uint64_t>(div_len, kFeedSamples / std::max(channels, 1u)));
}

// Asks for what soxr will take for `channels` channels fed `frames` a call
// (its input and output buffers, twice over) and gives it back.
void reserve_soxr_memory(unsigned channels, uint64_t frames) {
  const uint64_t bytes = channels * (kSoxrChannelBytes + 4 * frames * sizeof(float));
  void* p = std::malloc(bytes);
  if (!p) throw std::bad_alloc();
  std::free(p);
}

struct SoxrOwner {
  soxr_t p = nullptr;
  ~SoxrOwner() {
    if (p) soxr_delete(p);
  }
};

}  // namespace

DenormalGuard::DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | kFtzDaz); }
DenormalGuard::~DenormalGuard() { _mm_setcsr(saved_); }

void check_soxr_ratio(double in_rate, double out_rate) {
  if (!(in_rate > 0) || !(out_rate > 0)) return;
  const double r = out_rate / in_rate;
  if (r <= kMaxRateRatio && r >= 1.0 / kMaxRateRatio) return;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "orvane/soxr: rate ratio out of range (%.17g Hz to %.17g Hz; at most %g times "
                "either way)",
                in_rate, out_rate, kMaxRateRatio);
  throw std::invalid_argument(buf);
}

soxr_t create_soxr_f32(double in_rate, double out_rate, unsigned channels,
                       unsigned recipe) {
  check_soxr_ratio(in_rate, out_rate);
  reserve_soxr_memory(channels, feed_frames(soxr_div_len(in_rate, out_rate), channels));
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  soxr_error_t err = nullptr;
  soxr_t s = soxr_create(in_rate, out_rate, channels, &err, &io, &q, nullptr);
  if (err) {
    if (s) soxr_delete(s);
    soxr_fail(err);
  }
  return s;
}

uint64_t soxr_div_len(double in_rate, double out_rate) {
  double d = std::floor(in_rate * 48000.0 / out_rate);
  if (!(d >= 1000.0)) return 1000;  // also NaN from a rate of 0
  if (d > 1e15) return static_cast<uint64_t>(1e15);
  return static_cast<uint64_t>(d);
}

uint64_t oneshot_soxr_f32(const float* in, uint64_t in_frames, float* out,
                          uint64_t out_cap_frames, double in_rate, double out_rate,
                          unsigned channels, unsigned recipe) {
  check_soxr_ratio(in_rate, out_rate);
  DenormalGuard ftz;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
  const uint64_t div_len = soxr_div_len(in_rate, out_rate);
  const uint64_t feed_len = feed_frames(div_len, channels);

  if (in_frames <= feed_len) {
    reserve_soxr_memory(channels, in_frames);
    size_t idone = 0, odone = 0;
    soxr_error_t err = soxr_oneshot(in_rate, out_rate, channels, in, in_frames, &idone,
                                    out, out_cap_frames, &odone, &io, &q, nullptr);
    if (err) soxr_fail(err);
    if (idone < in_frames)
      soxr_fail("resample consumed " + std::to_string(idone) + " of " +
                std::to_string(in_frames) + " frames (output buffer too small)");
    return odone;
  }

  SoxrOwner s;
  s.p = create_soxr_f32(in_rate, out_rate, channels, recipe);
  uint64_t ipos = 0, opos = 0;
  while (ipos < in_frames) {
    size_t idone = 0, odone = 0;
    const uint64_t feed = std::min<uint64_t>(feed_len, in_frames - ipos);
    soxr_error_t err = soxr_process(s.p, in + ipos * channels, feed, &idone,
                                    out + opos * channels, out_cap_frames - opos, &odone);
    if (err) soxr_fail(err);
    if (idone == 0 && odone == 0) soxr_fail("output buffer too small");
    ipos += idone;
    opos += odone;
  }
  for (;;) {
    size_t odone = 0;
    soxr_error_t err = soxr_process(s.p, nullptr, 0, nullptr, out + opos * channels,
                                    out_cap_frames - opos, &odone);
    opos += odone;
    if (err) soxr_fail(err);
    if (odone == 0) break;
  }
  return opos;
}

unsigned soxr_recipe_for(const std::string& r) {
  if (r == "soxr_qq") return 0;
  if (r == "soxr_lq") return 1;
  if (r == "soxr_mq") return 2;
  if (r == "soxr_hq" || r == "auto") return 4;
  if (r == "soxr_vhq") return 6;
  throw std::runtime_error("orvane: unknown res_type '" + r + "' (soxr_qq|lq|mq|hq|vhq)");
}

DecodedAudio resample_soxr(const DecodedAudio& in, int out_sr, unsigned recipe) {
  if (out_sr <= 0 || out_sr == in.samplerate || in.frames <= 0 || in.samplerate <= 0 ||
      in.channels <= 0)
    return in;
  check_soxr_ratio(in.samplerate, out_sr);
  const double olen_d =
      std::floor(static_cast<double>(in.frames) * out_sr / in.samplerate) + 8.0;
  if (!(olen_d * in.channels * sizeof(float) < 9.0e15))
    throw std::length_error("orvane: resample output too large");
  const uint64_t olen = static_cast<uint64_t>(olen_d);
  DecodedAudio out;
  out.channels = in.channels;
  out.samplerate = out_sr;
  out.data.assign(olen * static_cast<uint64_t>(in.channels), 0.0f);
  const uint64_t odone =
      oneshot_soxr_f32(in.data.data(), static_cast<uint64_t>(in.frames), out.data.data(),
                       olen, in.samplerate, out_sr, static_cast<unsigned>(in.channels), recipe);
  out.data.resize(odone * static_cast<uint64_t>(in.channels));
  out.frames = static_cast<int64_t>(odone);
  return out;
}

bool parse_dtype(const std::string& dtype) {
  if (dtype == "float32") return false;
  if (dtype == "int16") return true;
  throw std::runtime_error("orvane: dtype must be 'float32' or 'int16'");
}

}  // namespace orvane::audio
