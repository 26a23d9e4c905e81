/*
 * Converts, mixes and rearranges PCM samples in blocks of eight or sixteen with AVX2, then
 * finishes the remainder with a scalar loop. Both loops share one index, so the tail starts at the
 * first element the vector loop left and uses the same formula. Loads and stores are the unaligned
 * kind, so buffers need no special alignment. A zero or negative count writes nothing. The mean
 * over a variable channel count passes two channels, and int16 mono, to the dedicated loops and
 * sums wider frames one by one.
 */
#include "audio/simd.h"

#include <immintrin.h>

#include <cstring>

namespace orvane::audio {

namespace {
// A power of two, so scaling an int16 value is exact: 16384 becomes 0.5 and -32768 becomes -1.0.
constexpr float kS16 = 1.0f / 32768.0f;
// The halving of a two-channel mean is folded into the scale: 16384 + 16384 = 32768 gives 0.5.
constexpr float kS16Half = 1.0f / 65536.0f;
}  // namespace

void s16_to_f32(const int16_t* src, float* dst, int64_t n) {
  const __m256 k = _mm256_set1_ps(kS16);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(f, k));
  }
  for (; i < n; ++i) dst[i] = static_cast<float>(src[i]) * kS16;
}

void f32_to_s16(const float* src, int16_t* dst, int64_t n) {
  const __m256 k = _mm256_set1_ps(32768.0f);
  const __m256 lo = _mm256_set1_ps(-32768.0f), hi = _mm256_set1_ps(32767.0f);
  const __m256 half = _mm256_set1_ps(0.5f), sign = _mm256_set1_ps(-0.0f);
  // Yields eight int32 values already inside the int16 range, by the same steps as to_s16.
  auto eight = [&](const float* p) {
    __m256 v = _mm256_mul_ps(_mm256_loadu_ps(p), k);
    // This has to precede the clamp: max_ps returns its second operand when either one is NaN, so
    // a NaN would end up as -32768.
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));  // NaN -> 0
    // Clamping before rounding is enough, because truncation undoes the added half at the limits:
    // 32767.5 becomes 32767 and -32768.5 becomes -32768.
    v = _mm256_min_ps(_mm256_max_ps(v, lo), hi);
    // Half away from zero: add 0.5 with the sample's sign, then truncate.
    v = _mm256_add_ps(v, _mm256_or_ps(half, _mm256_and_ps(v, sign)));
    return _mm256_cvttps_epi32(v);
  };
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // packs works per 128-bit lane: 0-3 8-11 4-7 12-15, put back in order.
    const __m256i w = _mm256_packs_epi32(eight(src + i), eight(src + i + 8));
    // 0xD8 selects the 64-bit quarters 0, 2, 1, 3, which swaps the middle two.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_permute4x64_epi64(w, 0xD8));
  }
  for (; i < n; ++i) dst[i] = to_s16(src[i]);
}

void downmix2(const float* src, float* dst, int64_t frames) {
  const __m256 half = _mm256_set1_ps(0.5f);
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256 a = _mm256_loadu_ps(src + 2 * i);      // frames i .. i+3
    __m256 b = _mm256_loadu_ps(src + 2 * i + 8);  // frames i+4 .. i+7
    // hadd gives frames in the order 0 1 4 5 | 2 3 6 7; restore 0..7.
    __m256 s = _mm256_hadd_ps(a, b);
    // The casts to double change no bits; they let each pair of floats move as one 64-bit unit.
    s = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(s), 0xD8));
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(s, half));
  }
  for (; i < frames; ++i) dst[i] = (src[2 * i] + src[2 * i + 1]) * 0.5f;
}

void downmix2_i16(const int16_t* src, float* dst, int64_t frames) {
  // The int32 pair sum is exact and fits a float exactly, so this equals
  // summing the two values as floats.
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256 k = _mm256_set1_ps(kS16Half);
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    // Multiplying by one and adding neighbours widens to int32, so -32768 twice gives -65536,
    // which int16 could not hold.
    __m256i s = _mm256_madd_epi16(v, ones);
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(_mm256_cvtepi32_ps(s), k));
  }
  for (; i < frames; ++i)
    dst[i] = (static_cast<float>(src[2 * i]) + static_cast<float>(src[2 * i + 1])) * kS16Half;
}

void downmix_frames(const float* src, int channels, float* dst, int64_t frames) {
  if (channels < 1) {
    // A negative count is raised to zero first, since the cast to size_t would turn it into a huge
    // length.
    std::memset(dst, 0, sizeof(float) * static_cast<size_t>(frames > 0 ? frames : 0));
    return;
  }
  if (channels == 1) {
    if (frames > 0) std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(frames));
    return;
  }
  if (channels == 2) return downmix2(src, dst, frames);
  const float inv = 1.0f / static_cast<float>(channels);
  for (int64_t i = 0; i < frames; ++i) {
    const float* f = src + i * channels;
    float s = 0.0f;
    for (int c = 0; c < channels; ++c) s += f[c];
    dst[i] = s * inv;
  }
}

void downmix_frames(const int16_t* src, int channels, float* dst, int64_t frames) {
  if (channels < 1) {
    std::memset(dst, 0, sizeof(float) * static_cast<size_t>(frames > 0 ? frames : 0));
    return;
  }
  if (channels == 1) return s16_to_f32(src, dst, frames);
  if (channels == 2) return downmix2_i16(src, dst, frames);
  // Scale and division are one factor: four channels of 16384 sum to 65536, times 2^-17 gives 0.5.
  const float k = kS16 / static_cast<float>(channels);
  for (int64_t i = 0; i < frames; ++i) {
    const int16_t* f = src + i * channels;
    float s = 0.0f;
    for (int c = 0; c < channels; ++c) s += static_cast<float>(f[c]);
    dst[i] = s * k;
  }
}

// src must hold 2 * frames samples and each plane must have room for frames.
void deinterleave2(const float* src, float* left, float* right, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    left[i] = src[2 * i];
    right[i] = src[2 * i + 1];
  }
}

void deinterleave2(const int16_t* src, int16_t* left, int16_t* right, int64_t frames) {
  for (int64_t i = 0; i < frames; ++i) {
    left[i] = src[2 * i];
    right[i] = src[2 * i + 1];
  }
}

void interleave2(const float* left, const float* right, float* dst, int64_t frames) {
  int64_t i = 0;
  for (; i + 8 <= frames; i += 8) {
    __m256 l = _mm256_loadu_ps(left + i), r = _mm256_loadu_ps(right + i);
    __m256 lo = _mm256_unpacklo_ps(l, r);  // l0 r0 l1 r1 | l4 r4 l5 r5
    __m256 hi = _mm256_unpackhi_ps(l, r);  // l2 r2 l3 r3 | l6 r6 l7 r7
    // The unpacks work within 128-bit lanes, so 0x20 joins the two low lanes (frames i to i+3) and
    // 0x31 the two high ones (i+4 to i+7).
    _mm256_storeu_ps(dst + 2 * i, _mm256_permute2f128_ps(lo, hi, 0x20));
    _mm256_storeu_ps(dst + 2 * i + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
  }
  for (; i < frames; ++i) {
    dst[2 * i] = left[i];
    dst[2 * i + 1] = right[i];
  }
}

void deint2_s16_to_f32(const int16_t* src, float* left, float* right, int64_t n) {
  const __m256 k = _mm256_set1_ps(1.0f / 32768.0f);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // 8 frames = 16 samples L R L R ...: the low half of each 32-bit pair is
    // the left sample, the high half the right one.
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2 * i));
    // The left shift drops the right sample and puts the left one's sign bit on top; the
    // arithmetic shift back then extends the sign, so 0xFFFE comes out as -2.
    __m256i l = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
    __m256i r = _mm256_srai_epi32(v, 16);
    _mm256_storeu_ps(left + i, _mm256_mul_ps(_mm256_cvtepi32_ps(l), k));
    _mm256_storeu_ps(right + i, _mm256_mul_ps(_mm256_cvtepi32_ps(r), k));
  }
  for (; i < n; ++i) {
    left[i] = static_cast<float>(src[2 * i]) * (1.0f / 32768.0f);
    right[i] = static_cast<float>(src[2 * i + 1]) * (1.0f / 32768.0f);
  }
}

}  // namespace orvane::audio
