#include "cpu/fft/real.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real_bluestein.h"
#include "cpu/fft/real_fused.h"
#include "cpu/fft/real_odd.h"
#include "cpu/fft/real_tile.h"
#include "cpu/fft/row_decimated.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/short_rows.h"
#include "cpu/fft/store_choice.h"
#include "cpu/fft/tile_io.h"

namespace orvane::cpu_engine {

RealRoute real_route(int n) {
  if (n % 2 == 0 && row_engine_ok(n / 2)) return RealRoute::Row;
  if (needs_bluestein(n)) return n % 2 ? RealRoute::BluesteinFull : RealRoute::BluesteinHalf;
  return n % 2 ? RealRoute::TileFull : RealRoute::TileHalf;
}

namespace {

int job_count(int64_t units, int64_t per_job) {
  return static_cast<int>((units + per_job - 1) / per_job);
}

// ---- rfft ----------------------------------------------------------------

template <typename T>
void rfft_row_route(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n / 2;
  const int64_t nb = m + 1;
  const RowPlan<T>& pl = row_plan<T>(m, false);
  const std::complex<double>* tw = twiddle_cache(n).data();
  const SplitTw<T>& st = split_tw<T>(n);
  // Large batches of rows leave past the caches.
  const uint64_t out_bytes = static_cast<uint64_t>(rows) * nb * sizeof(std::complex<T>);
  const StoreTrial trial(StoreSite::RfftRows, n, out_bytes, !pooled_rows(rows, m) && m <= 8192,
                         stream_row_output(out_bytes));
  const bool nt = nt_stores_on();
  const int64_t rpj = rows_per_job(rows, n);
  // The split inside the last sweep pays once the row's spectrum leaves
  // L1; below that the separate sweep's plain streams run faster.
  const bool fused = m >= 4096 && rfft_fused_ok(pl);
  if (pooled_rows(rows, m)) {
    const auto s = scratch_areas<T, 3>(row_work_vals<T>(m));
    RowRun how = RowRun::pooled();
    how.alone = rows == 1;
    for (int64_t r = 0; r < rows; ++r) {
      if (fused) {
        rfft_row_fused<T>(x + r * n, y + r * nb, m, pl, tw, st, how, nt, s[0], s[1]);
        continue;
      }
      row_c2c_pooled<T>(x + r * n, s[2], m, pl, false, T(1), s[0], s[1]);
      run_units(split_units<T>(m), m / 8192, [&](int64_t lo, int64_t hi) {
        rfft_split_part<T>(s[2], y + r * nb, m, tw, st, lo, hi);
      });
    }
    return;
  }
  const BatchJobs jobs(rows, rpj);
  const bool fetch =
      batch_fetches(jobs.count(), static_cast<uint64_t>(rows) * n * sizeof(T) + out_bytes,
                    n * sizeof(T), nb * sizeof(std::complex<T>));
  Pool::get().run(jobs.count(), [&](int j) {
    // The fourth area holds the m + 1 bins.
    const auto s = scratch_areas<T, 4>(row_work_vals<T>(m));
    T* z = s[2];
    // The bins are finished in a work area and streamed out in order.
    auto* yb = reinterpret_cast<std::complex<T>*>(s[3]);
    const int64_t r1 = jobs.end(j);
    for (int64_t r = jobs.begin(j); r < r1; ++r) {
      RowRun how = fetch ? RowRun::batch_row(r, r1, x, n, y, nb, !nt) : RowRun{};
      how.alone = rows == 1;
      std::complex<T>* out = nt ? yb : y + r * nb;
      if (fused) {
        rfft_row_fused<T>(x + r * n, out, m, pl, tw, st, how, false, s[0], s[1]);
      } else {
        row_c2c_fetch<T>(x + r * n, z, m, pl, false, T(1), s[0], s[1], how);
        rfft_split<T>(z, out, m, tw, st, true);
      }
      if (nt) tile::copy_block(yb, y + r * nb, nb * sizeof(std::complex<T>), true);
    }
    if (nt) _mm_sfence();
  });
}

// Runs one_row(r, areas, pooled) for every row r, each row on its own with
// K work areas of the calling thread, each 2M values or more (the four that
// bluestein_row takes, then the caller's): a long row that comes alone
// shares its transforms out over the engine pool, other batches are dealt
// out in jobs of rows.
template <typename T, int K, typename OneRow>
void bluestein_rows(int64_t rows, int n, int M, const OneRow& one_row) {
  if (pooled_rows(rows, M)) {
    const auto s = scratch_areas<T, K>(row_work_vals<T>(M));
    for (int64_t r = 0; r < rows; ++r) one_row(r, s, true);
    return;
  }
  const int64_t rpj = rows_per_job(rows, n);
  Pool::get().run(job_count(rows, rpj), [&](int j) {
    const auto s = scratch_areas<T, K>(row_work_vals<T>(M));
    const int64_t r1 = std::min(rows, (j + 1) * rpj);
    for (int64_t r = j * rpj; r < r1; ++r) one_row(r, s, false);
  });
}

// Odd lengths: each row alone through the pruned real transform.
template <typename T>
void rfft_bluestein_odd(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const RealBluesteinPlan<T>& bp = real_bluestein_plan<T>(n, false);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const int64_t nb = n / 2 + 1;
  bluestein_rows<T, 4>(rows, n, bp.M, [&](int64_t r, const std::array<T*, 4>& s, bool pooled) {
    real_bluestein_fwd<T>(x + r * n, y + r * nb, bp, pmf, pmi, pooled, s[0], s[1], s[2], s[3]);
  });
}

// Even lengths: the row read in place as n/2 complex values through a
// Bluestein transform of half the length, then the split step, as the row
// route does with the row engine.
template <typename T>
void rfft_bluestein_half(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n / 2;
  const int64_t nb = m + 1;
  const BluesteinPlan<T>& bp = bluestein_plan<T>(m, false);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const std::complex<double>* tw = twiddle_cache(n).data();
  const SplitTw<T>& st = split_tw<T>(n);
  bluestein_rows<T, 5>(rows, n, bp.M, [&](int64_t r, const std::array<T*, 5>& s, bool pooled) {
    (pooled ? bluestein_row_pooled<T> : bluestein_row<T>)(x + r * n, s[4], bp, pmf, pmi, T(1),
                                                         s[0], s[1], s[2], s[3]);
    rfft_split(s[4], y + r * nb, m, tw, st, true);
  });
}

// ---- irfft ---------------------------------------------------------------

template <typename T>
void irfft_row_route(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n / 2;
  const int64_t nb = m + 1;
  const RowPlan<T>& pl = row_plan<T>(m, true);
  const SplitTw<T>& st = split_tw<T>(n);
  const T inv = static_cast<T>(1.0 / m);
  const int64_t rpj = rows_per_job(rows, n);
  // Large batches: each row is finished in a work area and streamed out.
  const uint64_t out_bytes = static_cast<uint64_t>(rows) * n * sizeof(T);
  const StoreTrial trial(StoreSite::IrfftRows, n, out_bytes, m <= 8192,
                         stream_row_output(out_bytes));
  const bool nt = nt_stores_on();
  // The merge inside the first sweep reads the bins in many strided streams:
  // it pays only where the merged row would make a round trip to memory, a
  // long row that comes alone (batches overlap that trip with their fetch),
  // and where the row runs in pieces, whose first pass it is (one core, rows
  // of 2^18 reals, runs alternated: 1.01-1.03 -> 0.88-0.95 ms).
  const bool fused = (m >= (1 << 18) || decimated_rows(pl, m)) && irfft_fused_ok(pl, m);
  if (pooled_rows(rows, m)) {
    const auto s = scratch_areas<T, 3>(row_work_vals<T>(m));
    const RowRun how = RowRun::pooled();
    for (int64_t r = 0; r < rows; ++r) {
      if (fused) {
        irfft_row_fused<T>(X + r * nb, y + r * n, m, pl, st, inv, how, s[0], s[1]);
        continue;
      }
      run_units(split_units<T>(m), m / 8192, [&](int64_t lo, int64_t hi) {
        irfft_merge_part<T>(X + r * nb, s[2], m, st, lo, hi);
      });
      row_c2c_pooled<T>(s[2], y + r * n, m, pl, true, inv, s[0], s[1]);
    }
    return;
  }
  const BatchJobs jobs(rows, rpj);
  const bool fetch = batch_fetches(
      jobs.count(), static_cast<uint64_t>(rows) * nb * sizeof(std::complex<T>) + out_bytes,
      nb * sizeof(std::complex<T>), n * sizeof(T));
  Pool::get().run(jobs.count(), [&](int j) {
    const auto s = scratch_areas<T, 4>(row_work_vals<T>(m));
    T* zin = s[2];
    const int64_t r1 = jobs.end(j);
    for (int64_t r = jobs.begin(j); r < r1; ++r) {
      RowRun how = fetch ? RowRun::batch_row(r, r1, X, nb, y, n, !nt) : RowRun{};
      // The merge reads its row before the fetching sweeps begin: a half
      // spectrum fetched into L1 measured level to 3 % slower than into L2.
      how.near = false;
      T* out = nt ? s[3] : y + r * n;
      if (fused && rows == 1) {
        irfft_row_fused<T>(X + r * nb, out, m, pl, st, inv, how, s[0], s[1]);
      } else {
        irfft_merge<T>(X + r * nb, zin, m, st);
        row_c2c_fetch<T>(zin, out, m, pl, true, inv, s[0], s[1], how);
      }
      if (nt) tile::copy_block(s[3], y + r * n, n * sizeof(T), true);
    }
    if (nt) _mm_sfence();
  });
}

template <typename T>
void irfft_bluestein_odd(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const RealBluesteinPlan<T>& bp = real_bluestein_plan<T>(n, true);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const int64_t nb = n / 2 + 1;
  bluestein_rows<T, 4>(rows, n, bp.M, [&](int64_t r, const std::array<T*, 4>& s, bool pooled) {
    real_bluestein_inv<T>(X + r * nb, y + r * n, bp, pmf, pmi, pooled, s[0], s[1], s[2], s[3]);
  });
}

// The merge of the row route, then an inverse Bluestein transform of half
// the length (scaled by 1/(n/2)) straight into the output row.
template <typename T>
void irfft_bluestein_half(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n / 2;
  const int64_t nb = m + 1;
  const BluesteinPlan<T>& bp = bluestein_plan<T>(m, true);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const SplitTw<T>& st = split_tw<T>(n);
  const T inv = static_cast<T>(1.0 / m);
  bluestein_rows<T, 5>(rows, n, bp.M, [&](int64_t r, const std::array<T*, 5>& s, bool pooled) {
    irfft_merge<T>(X + r * nb, s[4], m, st);
    (pooled ? bluestein_row_pooled<T> : bluestein_row<T>)(s[4], y + r * n, bp, pmf, pmi, inv,
                                                         s[0], s[1], s[2], s[3]);
  });
}

// The row and tile routes hand the lengths the short-row kernels take to
// them; Bluestein lengths stay on their route.
bool short_real_first(int n) {
  const RealRoute r = real_route(n);
  return short_real_ok(n) && r != RealRoute::BluesteinFull && r != RealRoute::BluesteinHalf;
}

}  // namespace

template <typename T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  Pool::get();
  if (n < 1 || rows < 1) return;
  if (short_real_first(n)) {
    short_rows_rfft(x, y, rows, n);
    return;
  }
  switch (real_route(n)) {
    case RealRoute::Row:
      rfft_row_route(x, y, rows, n);
      break;
    case RealRoute::BluesteinHalf:
      rfft_bluestein_half(x, y, rows, n);
      break;
    case RealRoute::BluesteinFull:
      rfft_bluestein_odd(x, y, rows, n);
      break;
    case RealRoute::TileFull:
      if (real_odd_ok(n))
        rfft_tile_odd(x, y, rows, n);
      else
        rfft_tile_full(x, y, rows, n);
      break;
    case RealRoute::TileHalf:
      rfft_tile_half(x, y, rows, n);
      break;
  }
}

template <typename T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  Pool::get();
  if (n < 1 || rows < 1) return;
  if (short_real_first(n)) {
    short_rows_irfft(X, y, rows, n);
    return;
  }
  switch (real_route(n)) {
    case RealRoute::Row:
      irfft_row_route(X, y, rows, n);
      break;
    case RealRoute::BluesteinHalf:
      irfft_bluestein_half(X, y, rows, n);
      break;
    case RealRoute::BluesteinFull:
      irfft_bluestein_odd(X, y, rows, n);
      break;
    case RealRoute::TileFull:
      if (real_odd_ok(n))
        irfft_tile_odd(X, y, rows, n);
      else
        irfft_tile_full(X, y, rows, n);
      break;
    case RealRoute::TileHalf:
      irfft_tile_half(X, y, rows, n);
      break;
  }
}

template void rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void irfft<double>(const std::complex<double>*, double*, int64_t, int);

}  // namespace orvane::cpu_engine
