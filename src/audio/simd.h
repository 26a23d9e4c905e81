// Vectorised sample loops shared by the stream, the load results and the
// sample tools: int16 conversion, channel means, (de)interleaving.
#pragma once
#include <cstdint>

namespace orvane::audio {

// dst[i] = src[i] * 2^-15.
void s16_to_f32(const int16_t* src, float* dst, int64_t n);

// dst[i] = to_s16(src[i]) (below), eight samples at a time.
void f32_to_s16(const float* src, int16_t* dst, int64_t n);

// Mean of each two-channel interleaved frame: (l + r) * 0.5.
void downmix2(const float* src, float* dst, int64_t frames);
// Same for int16 frames, as float: (l + r) * 2^-16.
void downmix2_i16(const int16_t* src, float* dst, int64_t frames);

// Channel mean of `channels`-wide interleaved frames, summed in float.
// Two channels take the dedicated loops above; one channel is a copy (float)
// or the plain 2^-15 conversion (int16); channels < 1 give zeros.
void downmix_frames(const float* src, int channels, float* dst, int64_t frames);
void downmix_frames(const int16_t* src, int channels, float* dst, int64_t frames);

// Two-channel interleaved <-> planar.
void deinterleave2(const float* src, float* left, float* right, int64_t frames);
void deinterleave2(const int16_t* src, int16_t* left, int16_t* right, int64_t frames);
void interleave2(const float* left, const float* right, float* dst, int64_t frames);
// Stereo int16 frames to two float planes scaled by 2^-15.
void deint2_s16_to_f32(const int16_t* src, float* left, float* right, int64_t frames);

// One decoded float sample back to int16, the inverse of s16_to_f32: * 32768,
// rounded half away from zero, clamped to [-32768, 32767], so that a 16-bit
// source decoded to float comes back as it was stored.  NaN maps to 0.  (The
// writers scale by 32767 instead; files already written depend on that.)
inline int16_t to_s16(float x) {
  float v = x * 32768.0f;
  if (!(v == v)) return 0;
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return static_cast<int16_t>(v < 0.0f ? v - 0.5f : v + 0.5f);
}

}  // namespace orvane::audio
