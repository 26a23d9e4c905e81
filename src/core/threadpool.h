// Process thread budget and the thread pool behind parallel_for.
#pragma once
#include <cstdint>
#include <functional>

namespace orvane {

using ChunkFn = std::function<void(int64_t begin, int64_t end)>;

// Stores max(n, 0) as the thread budget; 0 means automatic.
void set_num_threads(int n);
// The budget as stored (0 = automatic), not the effective count.
int get_num_threads();
// The effective budget, at least 1.
int max_parallelism();

// Calls chunk(begin, end) on parts that cover [0, n_items) exactly once, on
// the pool and on the calling thread; returns when all parts have returned
// and rethrows the first exception a part threw.  Calls made from inside a
// part run inline.
void parallel_for(int64_t n_items, int64_t grain, const ChunkFn& chunk);

// Grain of the per-frame loops over `total` items whose work grows with
// n_fft.  Lengths below 1 count as 1.
int64_t chunk_grain(int n_fft, int64_t total);

namespace detail {
// Exposed for tests: the parsers behind the load-time budget and the block
// time, and the physical core count of a cpuinfo text.
int parse_thread_budget(const char* orvane_env, const char* omp_env);
int64_t parse_blocktime_ns(const char* env);
int count_physical_cores(const char* path);
}  // namespace detail

}  // namespace orvane
