/*
 * Turns one decoded frame into interleaved floats: wide_frame_to_f32 sizes the output and picks
 * the scale by sample type, and gather copies channel by channel.
 */
#include "audio/decode/wide_frame.h"

#include <cstring>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace orvane::audio {
namespace {

template <class T, class F>
void gather(const AVFrame* fr, bool planar, int ch, int64_t n, float* out, F to_float) {
  for (int c = 0; c < ch; ++c) {
    // The data array holds only the first eight plane pointers, so wider planar frames need
    // extended_data; a packed frame has one plane.
    const uint8_t* plane = fr->extended_data[planar ? c : 0];
    for (int64_t i = 0; i < n; ++i) {
      T v;
      // Packed stereo keeps channel 1 of sample 3 at element 3 * 2 + 1 = 7; planar keeps it at
      // element 3 of plane 1.
      const int64_t at = planar ? i : i * ch + c;
      std::memcpy(&v, plane + at * static_cast<int64_t>(sizeof(T)), sizeof(T));
      out[i * ch + c] = to_float(v);
    }
  }
}

}  // namespace

int64_t wide_frame_to_f32(const AVFrame* fr, std::vector<float>& out) {
  const int ch = fr->ch_layout.nb_channels;
  const int64_t n = fr->nb_samples;
  const auto fmt = static_cast<AVSampleFormat>(fr->format);
  // Leaves `out` as it was, unlike the default case below.
  if (ch < 1 || n <= 0) return 0;
  const bool planar = av_sample_fmt_is_planar(fmt);
  out.resize(static_cast<size_t>(n) * static_cast<size_t>(ch));
  float* o = out.data();
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8:
      gather<uint8_t>(fr, planar, ch, n, o, [](uint8_t v) { return (v - 128) * (1.0f / 128); });
      break;
    case AV_SAMPLE_FMT_S16:
      gather<int16_t>(fr, planar, ch, n, o, [](int16_t v) { return v * (1.0f / 32768); });
      break;
    case AV_SAMPLE_FMT_S32:
      // Scaled in double and rounded once, since a float holds 24 significant bits.
      gather<int32_t>(fr, planar, ch, n, o,
                      [](int32_t v) { return static_cast<float>(v * (1.0 / 2147483648.0)); });
      break;
    case AV_SAMPLE_FMT_S64:
      gather<int64_t>(fr, planar, ch, n, o, [](int64_t v) {
        return static_cast<float>(static_cast<double>(v) * (1.0 / 9223372036854775808.0));
      });
      break;
    case AV_SAMPLE_FMT_FLT:
      gather<float>(fr, planar, ch, n, o, [](float v) { return v; });
      break;
    case AV_SAMPLE_FMT_DBL:
      gather<double>(fr, planar, ch, n, o, [](double v) { return static_cast<float>(v); });
      break;
    default:
      // Drops the zeros that resize put there.
      out.clear();
      return 0;
  }
  return n;
}

}  // namespace orvane::audio
