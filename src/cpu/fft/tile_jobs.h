// How the tile routes cut a batch into engine jobs.
#pragma once
#include <algorithm>
#include <climits>
#include <cstdint>

#include "cpu/fft/pool.h"

namespace orvane::cpu_engine {

// Runs fn(g) for every tile group g < groups on the engine pool. A group of
// short rows is well under a microsecond of work, and handing out tens of
// thousands of such jobs one by one costs more than the transforms; so a job
// takes consecutive groups up to about 16384 points, as the row path does.
template <class Fn>
void run_tile_groups(int64_t groups, int lanes, int n, const Fn& fn) {
  int64_t per = std::max<int64_t>(1, 16384 / (int64_t(lanes) * n));
  per = std::max<int64_t>(per, (groups + INT_MAX - 1) / INT_MAX);
  const int64_t jobs = (groups + per - 1) / per;
  Pool::get().run(static_cast<int>(jobs), [&](int j) {
    const int64_t g1 = std::min(groups, (j + 1) * per);
    for (int64_t g = j * per; g < g1; ++g) fn(g);
  });
}

}  // namespace orvane::cpu_engine
