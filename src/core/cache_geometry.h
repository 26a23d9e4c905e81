// What the C library reports of the data caches, read once.  Kernels that
// read many runs a power of two apart choose their order by it.
#pragma once
#include <unistd.h>

namespace orvane {

// The ways of the L1 data cache; 0 when the system does not tell.
inline int l1_data_ways() {
  static const int ways = [] {
    const long v = sysconf(_SC_LEVEL1_DCACHE_ASSOC);
    return v > 0 && v <= 64 ? static_cast<int>(v) : 0;
  }();
  return ways;
}

// The bytes of one core's L2 cache; 0 when the system does not tell.
inline long l2_cache_bytes() {
  static const long bytes = [] {
    const long v = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return v > 0 ? v : 0L;
  }();
  return bytes;
}

}  // namespace orvane
