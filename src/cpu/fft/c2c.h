// Batched complex FFT of the engine and the routing rules it shares with the
// real transforms.
#pragma once
#include <atomic>
#include <complex>
#include <cstdint>
#include <vector>

namespace orvane::cpu_engine {

// rows contiguous rows of n complex values from x to y (y may equal x).
// Forward unscaled, inverse scaled by 1/n.  n < 1 or rows < 1 do nothing.
template <typename T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
             bool inverse);

// Bluestein gate: largest prime factor of n > m * log2(2n), m from
// ORVANE_BLUE_MULT (default 6; also when the value does not parse or is not
// finite), read at every call.
bool needs_bluestein(int n);

// Whether the row engine takes n: n >= 16, a multiple of 4, only factors
// 2, 3, 5 and 7.
bool row_engine_ok(int n);

// How fft_c2c transforms a row of length n.
enum class C2CRoute { Bluestein, Row, Tile };
C2CRoute c2c_route(int n);

// Non-temporal store rule: ORVANE_NT unset -> follow the hint; a value
// starting with '0' -> off; anything else -> on.
std::atomic<bool>& nt_hint();
bool nt_stores_on();
// Whether ORVANE_NT is set (the hint then changes nothing).
bool nt_forced();

// The hint a batch writing out_bytes gives: stream its output past the
// caches when it is large for the threads that write it (the tile and short
// rows): over 24 MiB, and with more than four threads over 12 MiB a thread.
bool stream_output(uint64_t out_bytes);
// The same for the row routes: over 48 MiB, and with more than four
// threads over 12 MiB a thread.
// Both are where a batch starts: the row and short-row routes time their
// large batches and take the store kind those calls find cheaper
// (store_choice.h).
bool stream_row_output(uint64_t out_bytes);

// How a tile route writes a batch of out_bytes in groups of group_out_bytes
// through the passes of sched: past the caches (nt, the rule above, under
// the same switch), or through them with each next group's output lines
// asked for ahead (ahead, where tile_writes_ahead holds), or plainly.
struct TileStores {
  bool nt = false;
  bool ahead = false;
};
TileStores tile_stores(const std::vector<int>& sched, uint64_t out_bytes,
                       int64_t group_out_bytes);

// Writes a transformed tile group (split planes, V lanes per point) back to
// rows row0 .. row0+nv-1 of the batch, times scale.
template <int V, class T>
void tile_out(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n, T scale,
              int k0 = 0, int k1 = -1);

// Rows per job of the row and Bluestein paths: about 16384 points per job,
// never so few that the job count overflows an int.
int64_t rows_per_job(int64_t rows, int n);

}  // namespace orvane::cpu_engine
