#include "cpu/fft/c2c.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/short_rows.h"
#include "cpu/fft/store_choice.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/twiddle.h"
#include "dsp/simd.h"

namespace orvane::cpu_engine {

// The multiplier of the Bluestein gate. A value that does not parse, or is
// not finite, means the default: NaN or infinity would send every prime,
// however large, into the tile engine's O(p^2) butterfly.
static double bluestein_multiplier() {
  const char* s = std::getenv("ORVANE_BLUE_MULT");
  if (!s) return 6.0;
  char* end = nullptr;
  const double m = std::strtod(s, &end);
  if (end == s || !std::isfinite(m)) return 6.0;
  while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
  return *end ? 6.0 : m;
}

bool needs_bluestein(int n) {
  const double m = bluestein_multiplier();
  const double p = static_cast<double>(largest_prime_factor(n));
  return p > m * std::log2(static_cast<double>(n) + static_cast<double>(n));
}

bool row_engine_ok(int n) {
  if (n < 16 || n % 4 != 0) return false;
  for (int f : {2, 3, 5, 7})
    while (n % f == 0) n /= f;
  return n == 1;
}

C2CRoute c2c_route(int n) {
  if (needs_bluestein(n)) return C2CRoute::Bluestein;
  if (row_engine_ok(n)) return C2CRoute::Row;
  return C2CRoute::Tile;
}

std::atomic<bool>& nt_hint() {
  static std::atomic<bool> hint{false};
  return hint;
}

namespace {
// ORVANE_NT, read once: -1 unset, 0 off, 1 on.
int nt_setting() {
  static const int setting = [] {
    const char* s = std::getenv("ORVANE_NT");
    if (!s) return -1;
    return s[0] == '0' ? 0 : 1;
  }();
  return setting;
}
}  // namespace

bool nt_forced() { return nt_setting() >= 0; }

bool nt_stores_on() {
  const int setting = nt_setting();
  if (setting >= 0) return setting == 1;
  return nt_hint().load(std::memory_order_relaxed);
}

// Streaming stores spare a core the reads of the lines it writes, but they
// all go to memory, whose bandwidth a few cores fill; plain stores into a
// last-level cache that holds the batch scale with the cores. So past four
// threads a batch streams only when each thread's share is large: 12 MiB, as
// on the row routes (stream_row_output). At 6 MiB a thread, eight threads
// streamed batches of 67 MB of output that the last-level cache held:
// complex double rows of 15 and 20 points 1.44 and 1.40 ms against 1.00 and
// 0.98 with plain stores, tile rows of 22 points 1.85 against 1.08.
namespace {
// Past four threads: over 12 MiB a thread; up to four: over `few` bytes.
bool past_thread_shares(uint64_t out_bytes, uint64_t few) {
  const uint64_t threads = static_cast<uint64_t>(Pool::get().batch_threads());
  return out_bytes > (threads > 4 ? threads * 0xC00000u : few);
}
}  // namespace

bool stream_output(uint64_t out_bytes) { return past_thread_shares(out_bytes, 4 * 0x600000u); }

TileStores tile_stores(const std::vector<int>& sched, uint64_t out_bytes,
                       int64_t group_out_bytes) {
  const bool ahead = tile_writes_ahead(sched, group_out_bytes);
  nt_hint().store(stream_output(out_bytes) && !ahead, std::memory_order_relaxed);
  TileStores st;
  st.nt = nt_stores_on();
  st.ahead = ahead && !st.nt;
  return st;
}

// The row routes finish a row in a work area and stream it out in a second
// sweep (or stream the last step's scattered runs); on few threads that costs
// more than the reads it spares until the batch is well past the last-level
// cache. Measured on one core: plain stores 3-13 % faster with 32 MiB of
// output (rows of 100 to 8192 points, complex float, real double both ways),
// streaming 4-15 % faster with 64 MiB (complex double). On eight threads,
// which claim each next row's output ahead, complex double rows of 256 to
// 4096 points with 64 MiB ran 12-25 % faster with plain stores (processes
// alternated); alternated in one process, 128 MiB ran level and 256 MiB 22 %
// faster streamed. So over 48 MiB, and past four threads over 12 MiB a
// thread.
bool stream_row_output(uint64_t out_bytes) {
  return past_thread_shares(out_bytes, 8 * 0x600000u);
}

int64_t rows_per_job(int64_t rows, int n) {
  int64_t rpj = n > 0 ? 16384 / n : 1;
  if (rpj < 1) rpj = 1;
  const int64_t min_rpj = (rows + INT_MAX - 1) / INT_MAX;
  return rpj < min_rpj ? min_rpj : rpj;
}

namespace {

template <typename T>
void bluestein_path(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  const BluesteinPlan<T>& bp = bluestein_plan<T>(n, inverse);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const T fs = inverse ? static_cast<T>(1.0 / n) : T(1);
  const int64_t rpj = rows_per_job(rows, n);
  const int jobs = static_cast<int>((rows + rpj - 1) / rpj);
  if (pooled_rows(rows, bp.M)) {
    const auto s = scratch_areas<T, 4>(row_work_vals<T>(bp.M));
    for (int64_t r = 0; r < rows; ++r)
      bluestein_row_pooled<T>(reinterpret_cast<const T*>(x + r * n),
                              reinterpret_cast<T*>(y + r * n), bp, pmf, pmi, fs, s[0], s[1],
                              s[2], s[3]);
    return;
  }
  Pool::get().run(jobs, [&](int j) {
    const auto s = scratch_areas<T, 4>(row_work_vals<T>(bp.M));
    const int64_t r1 = std::min(rows, (j + 1) * rpj);
    for (int64_t r = j * rpj; r < r1; ++r)
      bluestein_row<T>(reinterpret_cast<const T*>(x + r * n), reinterpret_cast<T*>(y + r * n),
                       bp, pmf, pmi, fs, s[0], s[1], s[2], s[3]);
  });
}

template <typename T>
void row_path(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
              bool inverse) {
  // The short-row kernels beat the row passes at every length they take.
  if (short_rows_ok(n)) {
    short_rows_c2c(x, y, rows, n, inverse);
    return;
  }
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  const size_t n2 = 2 * static_cast<size_t>(n);
  if (pooled_rows(rows, n)) {
    const auto s = scratch_areas<T, 2>(row_work_vals<T>(n));
    for (int64_t r = 0; r < rows; ++r)
      row_c2c_pooled<T>(reinterpret_cast<const T*>(x + r * n), reinterpret_cast<T*>(y + r * n),
                        n, pl, inverse, scale, s[0], s[1]);
    return;
  }
  // A large batch leaves past the caches: each row is finished in a work
  // area that stays in L1 or L2 and streamed out from there, which spares the
  // reads that plain stores to uncached lines cost.
  const uint64_t bytes = static_cast<uint64_t>(rows) * n2 * sizeof(T);
  const StoreTrial trial(StoreSite::C2CRows, n, bytes, n <= 8192, stream_row_output(bytes));
  const bool nt = nt_stores_on();
  const size_t row_bytes = n * sizeof(std::complex<T>);
  // The input is fetched two rows ahead, a row of one 4 KiB page one row
  // ahead: measured 5-10 % faster there, slower for rows of 2, 8 or 32 KiB.
  const int64_t ahead = row_bytes == 4096 ? 1 : 2;
  const BatchJobs jobs(rows, rows_per_job(rows, n));
  const bool fetch = batch_fetches(jobs.count(), 2 * bytes, row_bytes, row_bytes);
  Pool::get().run(jobs.count(), [&](int j) {
    const auto s = scratch_areas<T, 3>(row_work_vals<T>(n));
    const int64_t r1 = jobs.end(j);
    for (int64_t r = jobs.begin(j); r < r1; ++r) {
      T* yr = reinterpret_cast<T*>(y + r * n);
      row_c2c_fetch<T>(reinterpret_cast<const T*>(x + r * n), nt ? s[2] : yr, n, pl, inverse,
                       scale, s[0], s[1],
                       fetch ? RowRun::batch_row(r, r1, x, n, y, n, !nt, ahead) : RowRun{});
      if (nt) tile::copy_block(s[2], yr, n2 * sizeof(T), true);
    }
    if (nt) _mm_sfence();
  });
}

// V rows per tile group, one row per SIMD lane of the tile engine.
template <typename T>
void tile_path(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
               bool inverse) {
  if (short_rows_ok(n)) {
    short_rows_c2c(x, y, rows, n, inverse);
    return;
  }
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  const uint64_t bytes = static_cast<uint64_t>(rows) * static_cast<uint64_t>(n) *
                         sizeof(std::complex<T>);
  with_tile_lanes<T>(n, [&](auto lanes) {
    constexpr int V = decltype(lanes)::value;
    const size_t plane = static_cast<size_t>(V) * n;
    const int64_t row_bytes = int64_t(n) * int64_t(sizeof(std::complex<T>));
    const TileStores st = tile_stores(sched, bytes, V * row_bytes);
    run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
      TileScratch<T>& ts = tile_scratch<T>();
      T* ar = ts.grow_lines(4 * plane);
      T *ai = ar + plane, *br = ai + plane, *bi = br + plane;
      const int64_t row0 = t * V;
      const int nv = static_cast<int>(std::min<int64_t>(V, rows - row0));
      const std::complex<T>* rp[V];
      lane_rows<std::complex<T>, V>(x, row0, nv, n, rp);
      const int64_t next_bytes = std::min<int64_t>(V, rows - row0 - nv) * row_bytes;
      const TileAhead ahead{x + (row0 + nv) * int64_t(n), next_bytes,
                            st.ahead ? y + (row0 + nv) * int64_t(n) : nullptr, next_bytes};
      const int cur = tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, inverse, ts.prime, ahead,
                                     ex.pooled, rp);
      ex(n, [&](int64_t k0, int64_t k1) {
        tile_out<V>(cur ? br : ar, cur ? bi : ai, y, row0, nv, n, scale, int(k0), int(k1));
      });
    }, tile_poolable(sched));
  });
}

}  // namespace

template <typename T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
             bool inverse) {
  Pool::get();
  if (n < 1 || rows < 0) return;
  switch (c2c_route(n)) {
    case C2CRoute::Row:
      row_path(x, y, rows, n, inverse);
      break;
    case C2CRoute::Bluestein:
      bluestein_path(x, y, rows, n, inverse);
      break;
    case C2CRoute::Tile:
      tile_path(x, y, rows, n, inverse);
      break;
  }
}

template void fft_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t, int,
                             bool);
template void fft_c2c<double>(const std::complex<double>*, std::complex<double>*, int64_t,
                              int, bool);

}  // namespace orvane::cpu_engine
