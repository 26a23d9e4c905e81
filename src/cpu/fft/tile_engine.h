// Tile engine: transforms V rows of one length at once, one row per SIMD lane
// (V = 8 for double, 16 for float; half that for rows of many thousand
// points, see tile_lanes), as a mixed-radix Stockham FFT over lane vectors.
// Takes the small, odd and 25-smooth lengths the row engine does not.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cpu/fft/scratch.h"  // TileScratch, tile_scratch
#include "dsp/simd.h"

namespace orvane::cpu_engine {

// Radix schedule of n (n >= 1): the 16s, the 4s, at most one 2, the 9s, the
// 25s, then the odd primes in increasing order. Empty for n = 1.
std::vector<int> factorize_cpu(int n);

// Sweeps over the planes that tile_fft makes for `sched`: one per pass, but
// two radix-9 passes in a row run as one sweep. tile_fft's result is in the
// second buffer pair when this is odd.
int tile_sweeps(const std::vector<int>& sched);

// Largest prime factor of n; 1 for n = 1.
int largest_prime_factor(int n);

// p is prime and p - 1 has no prime factor above 13: the Rader pass takes p.
bool rader_ok(int p);

// Smallest primitive root modulo the prime p.
int primitive_root(int p);

// Bytes of the four planes of a tile group that still run at full speed:
// about L2. Beyond it every pass streams the planes through L3, and groups
// of half the lanes are faster (one core, double rows of 12005 points: 19 %;
// at 9009 level, at 7007 2 % and at 6435 7 % slower).
constexpr int64_t kTileGroupBytes = 2048 * 1024;

// Lanes of the tile groups of length n: a whole lane vector, or half of one
// when the four planes of a whole group would not fit kTileGroupBytes.
template <class T>
inline int tile_lanes(int n) {
  constexpr int W = simd::wide_of<T>::lanes;
  return 4 * int64_t(W) * n * int64_t(sizeof(T)) <= kTileGroupBytes ? W : W / 2;
}

// Calls fn(std::integral_constant<int, V>{}) with V = tile_lanes<T>(n).
template <class T, class Fn>
inline void with_tile_lanes(int n, Fn&& fn) {
  constexpr int W = simd::wide_of<T>::lanes;
  if (tile_lanes<T>(n) == W)
    fn(std::integral_constant<int, W>{});
  else
    fn(std::integral_constant<int, W / 2>{});
}

// Row pointers of the lanes of the group of rows row0 .. row0+nv-1 of x
// (rows of n values); lanes past the last valid row repeat it.
template <class C, int V>
inline void lane_rows(const C* x, int64_t row0, int nv, int n, const C* (&rp)[V]) {
  for (int v = 0; v < V; ++v) rp[v] = x + (row0 + (v < nv ? v : nv - 1)) * int64_t(n);
}

// Gathers rows row0 .. row0+nv-1 of x (rows of n complex values) into split
// planes of V lanes (tile_lanes), point k of lane v at index k*V + v. Lanes
// nv .. V-1 repeat the last valid row; rows past it are never read. Requires
// 1 <= nv <= V. Only points [k0, k1) when given (k1 < 0: to n).
// (The group after it is best named to tile_fft in its TileAhead.)
template <int V, class T>
void tile_in(const std::complex<T>* x, int64_t row0, int nv, int n, T* ar, T* ai, int k0 = 0,
             int k1 = -1);

// Whether tile_fft can share every pass of `sched` out over the pool: all
// but the Rader and direct prime passes.
bool tile_poolable(const std::vector<int>& sched);

// What tile_fft asks into the caches while its passes run: the input of the
// group the caller takes next, and that group's output lines, asked for as
// owned so that plain stores to them wait for no read. Either is left out
// past kTileFetchBytes.
struct TileAhead {
  const void* in = nullptr;
  int64_t in_bytes = 0;
  void* out = nullptr;
  int64_t out_bytes = 0;
};

// Largest next group (input or output) that tile_fft asks for while the
// passes run: asked for whole, a larger one would push this group's planes
// out of L2, and is left to the hardware prefetchers.
constexpr int64_t kTileFetchBytes = 64 * 1024;

// Whether a route whose groups write `group_out_bytes` and run the passes of
// `sched` should store them through the caches with their lines asked for
// ahead (TileAhead::out) rather than past the caches: through the caches,
// such lines are owned before they are written, and the stores go out at the
// speed of the cache. Measured against streaming stores, double rows of 143
// points: one core 18.7-18.9 -> 14.9-15.9 ms, eight threads 2.30-2.55 ->
// 1.77-1.79 ms. Not for schedules of Rader and direct prime passes only:
// they ask for the whole next group at the end, just before the group's own
// stores, which measured 5-9 % slower (rows of 289 points, whose 17s ran
// as Rader passes then).
bool tile_writes_ahead(const std::vector<int>& sched, int64_t group_out_bytes);

// Runs the passes of `sched` (product n) on the tile in (ar, ai), using
// (br, bi) as the other buffer pair; returns 0 when the result is in (ar, ai),
// 1 when it is in (br, bi). Unscaled in both directions. twn is the table of
// twiddle_cache(n). Instantiated for (double, 8 or 4) and (float, 16 or 8).
// `ahead` names the next group's input and output (see TileAhead).
// pooled (sched tile_poolable): each pass is shared out over the engine pool
// in spans of its butterflies, for a group that would otherwise leave most
// threads idle; nothing is fetched. Same results to the bit.
// rows (V row pointers, see lane_rows): the tile is read from these rows
// instead of from (ar, ai); the first pass reads them itself where its
// radix allows (rows_pass_ok), else they are gathered into (ar, ai) first.
template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch,
             const TileAhead& ahead = {}, bool pooled = false,
             const std::complex<T>* const* rows = nullptr);

}  // namespace orvane::cpu_engine
