// Enumerations and size helpers shared by the kernel source builder, the
// planners and the FFT emitters.
#pragma once
#include <cstdint>

namespace orvane {
namespace codegen {

// Element or compute precision of a kernel.
enum class Dtype : int { F16 = 0, F32 = 1, F64 = 2 };

// What each output bin of a spectral kernel holds.
enum class OutMode : int { Complex = 0, Magnitude = 1, Power = 2, DB = 3 };

// FFT core of an STFT-family kernel.
enum class Core : int { CooleyTukey = 0, Warp = 1, Mixed = 2, Ept16 = 3, FourStep = 4 };

// Bytes of one complex value of precision d.
inline int cbytes_of(Dtype d) { return d == Dtype::F16 ? 4 : d == Dtype::F64 ? 16 : 8; }

// True for 1, 2, 4, 8, ...
inline bool is_pow2(std::int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// 0 for n <= 1, else the smallest k with 2^k >= n.
inline int ilog2(std::int64_t n) {
  int k = 0;
  while (k < 62 && (std::int64_t{1} << k) < n) ++k;
  return k;
}

}  // namespace codegen
}  // namespace orvane
