// CPUs the calling process may run on (its affinity mask), the upper bound
// of every automatic thread count: threads beyond it would only take turns
// on the same CPUs.
#pragma once
#include <sched.h>

namespace orvane {

// The number of CPUs in the affinity mask; 0 when it cannot be read.
inline int affinity_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return CPU_COUNT(&set);
}

// n bounded by the affinity mask (n itself when the mask is unreadable).
inline int bound_by_affinity(int n) {
  const int a = affinity_cpu_count();
  return a > 0 && a < n ? a : n;
}

}  // namespace orvane
