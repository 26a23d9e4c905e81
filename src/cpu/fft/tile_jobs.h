// How the tile routes cut a batch into engine jobs.
#pragma once
#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "cpu/fft/pool.h"

namespace orvane::cpu_engine {

// How the phases of one tile group run: whole on the job's thread, or
// (pooled) each phase shared out over the engine pool in spans of its points
// or butterflies. exec(units, fn) runs fn(lo, hi) over [0, units).
struct TileExec {
  bool pooled = false;
  template <class Fn>
  void operator()(int64_t units, Fn&& fn) const {
    if (pooled)
      run_units(units, 2 * int64_t(Pool::get().batch_threads()), fn);
    else
      fn(int64_t(0), units);
  }
};

// Groups below this many points (lanes x n) never run pooled: their spans
// are too short to pay for handing them out (on 8 threads, groups of 16000
// points ran 15 % slower pooled, of 24000 points 30 % faster).
constexpr int64_t kMinPooledGroupPoints = 20000;

// Runs fn(g, exec) (or fn(g) for a body without exec) for every tile group
// g < groups on the engine pool. A group of short rows is well under a
// microsecond of work, and handing out tens of thousands of such jobs one by
// one costs more than the transforms; so a job takes consecutive groups of
// at least about 16384 points, longer runs first (BatchJobs), as the row
// path does.
// A batch of a few large groups (a single long odd row, say) would leave
// most threads idle: with `poolable` (the route runs a group's phases in
// spans), a batch of at most half as many groups as threads runs its groups
// one after another with every phase shared out over the pool. Same results
// to the bit. (Larger batches keep one group per job: a pooled last round
// measured slower there, the cores being bound by memory, not idle.)
template <class Fn>
void run_tile_groups(int64_t groups, int lanes, int n, const Fn& fn, bool poolable = false) {
  auto body = [&](int64_t g, bool pooled) {
    if constexpr (std::is_invocable_v<const Fn&, int64_t, const TileExec&>)
      fn(g, TileExec{pooled});
    else
      fn(g);
  };
  const int threads = Pool::get().batch_threads();
  if (poolable && threads > 1 && 2 * groups <= threads &&
      int64_t(lanes) * n >= kMinPooledGroupPoints) {
    for (int64_t g = 0; g < groups; ++g) body(g, true);
    return;
  }
  const BatchJobs jobs(groups, std::max<int64_t>(1, 16384 / (int64_t(lanes) * n)));
  Pool::get().run(jobs.count(), [&](int j) {
    for (int64_t g = jobs.begin(j); g < jobs.end(j); ++g) body(g, false);
  });
}

}  // namespace orvane::cpu_engine
