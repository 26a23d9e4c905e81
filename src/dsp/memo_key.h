// 64-bit keys of the GPU module's caches: content hashes, the key mixer and
// the key text of a double.  A 64-bit key only picks a cache bucket; the
// caches that key content (window arrays, filter banks) also compare it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "dsp/window.h"

namespace orvane {

constexpr uint64_t kFnvBasis = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

// 64-bit FNV-1a over n bytes.
uint64_t fnv1a_bytes(const void* data, size_t n);
uint64_t fnv1a(const std::string& s);

// h XOR (v + 0x9e3779b97f4a7c15 + (h << 6) + (h >> 2)), modulo 2^64.
constexpr uint64_t hash_mix(uint64_t h, uint64_t v) {
  return h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

// Folds values into a key in order; signed values enter sign-extended.
struct KeyFold {
  uint64_t h;
  explicit constexpr KeyFold(uint64_t seed) : h(seed) {}
  template <typename V>
  KeyFold& operator()(V v) {
    static_assert(std::is_integral<V>::value, "keys fold integers");
    const uint64_t u = std::is_signed<V>::value ? static_cast<uint64_t>(static_cast<int64_t>(v))
                                                : static_cast<uint64_t>(v);
    h = hash_mix(h, u);
    return *this;
  }
};

// The 16 lower-case hex digits of the bit pattern of eps (0.0 and -0.0 differ).
std::string eps_key(double eps);

// Identity of a window: 1000 + kind for a name ("rect" and "boxcar" share
// 1006), FNV-1a of the float64 samples for an array.
inline uint64_t window_id(cpu::Window kind) { return 1000u + static_cast<uint64_t>(kind); }
inline uint64_t window_id(const double* samples, size_t n) { return fnv1a_bytes(samples, n * sizeof(double)); }

// Bucket identity of a dense (n_mels, nb) float64 filter bank: the first
// 4096 bytes in full, the rest at fewer than 1024 sampled positions, and the
// byte count.
uint64_t fb_id(const double* fb, int n_mels, int nb);

}  // namespace orvane
