// IEEE 754 binary16 bit patterns from float, for half-precision device tables.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

namespace orvane {

// Round-to-nearest-even conversion done on the bits, so the result never
// depends on the processor's rounding mode.  Every NaN becomes the quiet NaN
// 0x7E00 with its sign (the payload is dropped).
inline uint16_t f32_to_f16(float x) {
  uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  const uint32_t s = (u >> 16) & 0x8000u;
  const uint32_t e = (u >> 23) & 0xFFu;
  const uint32_t m = u & 0x7FFFFFu;
  if (e == 255) return static_cast<uint16_t>(s | 0x7C00u | (m ? 0x0200u : 0u));
  if (e > 142) return static_cast<uint16_t>(s | 0x7C00u);
  if (e > 112) {
    uint32_t h = ((e - 112) << 10) | (m >> 13);
    const uint32_t r = m & 0x1FFFu;
    h += (r > 0x1000u) | ((r == 0x1000u) & h);  // ties to even; a carry may reach infinity
    return static_cast<uint16_t>(s | h);
  }
  if (e > 101) {
    const uint32_t shift = 126 - e;  // 14 ... 24
    const uint32_t f = m | 0x800000u;
    uint32_t h = f >> shift;
    const uint32_t r = f & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    h += (r > half) | ((r == half) & h);
    return static_cast<uint16_t>(s | h);
  }
  return static_cast<uint16_t>(s);
}

// Element-wise f32_to_f16.
std::vector<uint16_t> half_vec(const std::vector<float>& v);

}  // namespace orvane
