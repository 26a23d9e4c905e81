// f32_to_f16 against the processor's own IEEE conversion (F16C, round to
// nearest even) for every float bit pattern.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "core/half.h"

namespace {

using orvane::f32_to_f16;

// Copies the bits with memcpy, since reading a uint32_t through a float pointer would break the
// aliasing rules.
float from_bits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

// Asked at run time because mismatches() is built with F16C instructions whatever the build flags
// are; the test must ask before calling it.
bool has_f16c() { return __builtin_cpu_supports("f16c"); }

// Counts mismatches in [lo, hi) against the hardware conversion, 8 lanes at a
// time; NaNs must become 0x7E00 with their sign.
__attribute__((target("f16c,avx2"))) uint64_t mismatches(uint64_t lo, uint64_t hi, uint32_t* first_bad) {
  uint64_t bad = 0;
  alignas(32) uint32_t in[8];
  alignas(16) uint16_t ref[8];
  // 64-bit counter: the last range ends at 2^32, which a uint32_t could not reach. hi - lo must be
  // a multiple of 8, or the last block runs past hi.
  for (uint64_t base = lo; base < hi; base += 8) {
    for (int j = 0; j < 8; ++j) in[j] = static_cast<uint32_t>(base + j);
    const __m256 v = _mm256_load_ps(reinterpret_cast<const float*>(in));
    _mm_store_si128(reinterpret_cast<__m128i*>(ref),
                    _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (int j = 0; j < 8; ++j) {
      const uint32_t u = in[j];
      // All exponent bits set and a nonzero mantissa; a zero mantissa would be infinity, which is
      // compared with the hardware result.
      const bool nan = (u & 0x7F800000u) == 0x7F800000u && (u & 0x7FFFFFu) != 0;
      // The hardware carries NaN payload bits over, so ref is not used for NaNs: 0xFF800001 must
      // give 0x8000 | 0x7E00 = 0xFE00.
      const uint16_t want = nan ? static_cast<uint16_t>(((u >> 16) & 0x8000u) | 0x7E00u) : ref[j];
      if (f32_to_f16(from_bits(u)) != want) {
        // Keeps only the first failing pattern; first_bad stays untouched when all match.
        if (bad++ == 0) *first_bad = u;
      }
    }
  }
  return bad;
}

TEST(Half, EveryFloatBitPatternMatchesTheHardwareConversion) {
  if (!has_f16c()) GTEST_SKIP() << "no F16C on this processor";
  const unsigned nt = 4;
  // Each chunk is 2^30 patterns, a multiple of the 8 lanes.
  const uint64_t total = uint64_t(1) << 32, chunk = total / nt;
  std::vector<uint64_t> bad(nt, 0);
  std::vector<uint32_t> first(nt, 0);
  std::vector<std::thread> th;
  // Each thread writes only its own elements of bad and first, so no lock is needed; t is captured
  // by value because the loop goes on changing it.
  for (unsigned t = 0; t < nt; ++t)
    th.emplace_back([&, t] { bad[t] = mismatches(t * chunk, (t + 1) * chunk, &first[t]); });
  for (auto& x : th) x.join();
  for (unsigned t = 0; t < nt; ++t)
    EXPECT_EQ(bad[t], 0u) << "first mismatch at bits 0x" << std::hex << first[t];
}

TEST(Half, EdgeValues) {
  struct Case { float x; uint16_t h; };
  const float inf = std::numeric_limits<float>::infinity();
  // Rounding boundaries: 65520 lies halfway between 65504, the largest finite half, and 65536, so
  // the tie goes to infinity. 2^-25 is halfway between 0 and the smallest subnormal and ties to
  // the even 0, while 1.5 * 2^-25 rounds up to 0x0001.
  const Case cases[] = {
      {1.0f, 0x3C00},          {65504.0f, 0x7BFF},         {65520.0f, 0x7C00},
      {65519.99f, 0x7BFF},     {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000}, {std::ldexp(1.5f, -25), 0x0001},
      {1e-8f, 0x0000},         {-0.0f, 0x8000},            {-inf, 0xFC00},
      {inf, 0x7C00},           {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1023.0f, -24), 0x03FF}, {1e6f, 0x7C00},  {-2.0f, 0xC000},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.x), c.h) << c.x;
  EXPECT_EQ(f32_to_f16(from_bits(0x7FC00001u)), 0x7E00);
  // Only the lowest mantissa bit is set here; merely shifting the mantissa down to 10 bits would
  // lose it and turn the NaN into -infinity.
  EXPECT_EQ(f32_to_f16(from_bits(0xFF800001u)), 0xFE00);
  EXPECT_TRUE(orvane::half_vec({}).empty());
  EXPECT_EQ(orvane::half_vec({1.0f, -2.0f}), (std::vector<uint16_t>{0x3C00, 0xC000}));
}

}  // namespace
