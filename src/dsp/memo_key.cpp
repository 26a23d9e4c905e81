/*
 * Computes the content hashes and key text that caches use to pick a bucket.
 */
#include "dsp/memo_key.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvane {

// Zero bytes return the basis without touching data.
uint64_t fnv1a_bytes(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
}

uint64_t fnv1a(const std::string& s) { return fnv1a_bytes(s.data(), s.size()); }

// Works on the bit pattern, so no decimal rounding can merge two values: 1.0 gives
// 3ff0000000000000.
std::string eps_key(double eps) {
  uint64_t bits;
  std::memcpy(&bits, &eps, sizeof bits);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(buf, 16);
}

uint64_t fb_id(const double* fb, int n_mels, int nb) {
  const uint64_t count = n_mels > 0 && nb > 0 ? uint64_t(n_mels) * uint64_t(nb) : 0;
  const uint64_t bytes = 8 * count;
  uint64_t h = fnv1a_bytes(fb, static_cast<size_t>(std::min<uint64_t>(bytes, 4096)));
  if (bytes > 4096) {
    // An 80 x 201 bank has 16080 weights, so the step is 31 and 519 are sampled.
    const uint64_t step = std::max<uint64_t>(count / 512, 1);
    for (uint64_t i = 0; i < count; i += step) {
      uint64_t v;
      std::memcpy(&v, fb + i, sizeof v);
      h = hash_mix(h, v);
    }
  }
  return hash_mix(h, bytes);
}

}  // namespace orvane
