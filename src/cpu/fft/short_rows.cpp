// Short rows over a batch: groups of rows through the register kernels of
// short_rows_kernels.h, in jobs for the pool, with plain, streaming or
// staged stores.
#include "cpu/fft/short_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/short_rows_kernels.h"
#include "cpu/fft/store_choice.h"
#include "cpu/fft/tile_io.h"

namespace orvane::cpu_engine {

namespace {

using namespace short_kernels;

// The output block of a job step.
constexpr int kBlockBytes = 4096;

// How a batch's output leaves: through the caches, non-temporal from the
// kernels' own stores, or non-temporal through a staging block.
enum class Store { Plain, Stream, Staged };

// Whether a batch's plain stores claim their lines ahead (PREFETCHW, beside
// the fetch of the input): outputs over 1 MiB, which the stores would
// otherwise wait for, line by line, from the last-level cache or memory.
// Measured in one process, calls alternated, outputs 16 bytes past a line:
// eight threads c2c double rows of 12, 15, 20 and 60 points (67 MB out)
// 25-35 % faster, rows of 12 with 3 and 12.6 MB 15 %, float rows of 12 and
// 60 (33.5 MB) 4-8 %, real rows level; one core (plain where the output is
// under 24 MiB) level to 8 % faster; batches in L2 (0.8 MB) 7 % slower.
template <typename T>
bool claim_output(int64_t rows, int64_t ldy) {
  return uint64_t(rows) * uint64_t(ldy) * sizeof(T) > (uint64_t(1) << 20);
}

// Runs k over the rows, VC at a time, rows ldx values of T apart in x and
// ldy apart in y. A job takes blocks of rows of about 4 KiB of output and
// ends with a fence when its stores are non-temporal; Staged writes a block
// to a buffer first and streams it out as whole vectors. The last rows
// (fewer than VC) go through padded buffers with plain stores.
template <typename T>
void run_rows(Kernel<T> k, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy, int n,
              T scale, const ShortTw<T>& tw, Store store) {
  constexpr int VC = cvec<T>::VC;
  // The rows about 4 KiB ahead are asked for while a group is transformed:
  // the kernels read a group in a few strided streams, which the hardware
  // prefetchers pick up too late.  With plain stores into a large batch,
  // their output lines are claimed for writing as well (claim_output).
  const int64_t group_bytes = VC * ldx * int64_t(sizeof(T));
  const size_t out_group_bytes = size_t(VC * ldy) * sizeof(T);
  const bool claim = store == Store::Plain && claim_output<T>(rows, ldy);
  const int64_t ahead_rows = VC * std::max<int64_t>(1, 4096 / group_bytes);
  const int per_block = int(std::max<int64_t>(1, (4096 / int64_t(sizeof(T))) / (VC * ldy)));
  const int64_t block_rows = int64_t(per_block) * VC;
  const bool staged = store == Store::Staged;
  auto block = [&](int64_t blk) {
    const int64_t r0 = blk * block_rows;
    const int64_t nr = std::min(block_rows, rows - r0);
    alignas(64) T out[kBlockBytes / sizeof(T) + kMaxGroup];
    for (int64_t r = 0; r < nr; r += VC) {
      const T* xg = x + (r0 + r) * ldx;
      T* yg = staged ? out + r * ldy : y + (r0 + r) * ldy;
      if (r + VC <= nr) {
        if (r0 + r + ahead_rows + VC <= rows) {
          tile::prefetch_block(xg + ahead_rows * ldx, group_bytes);
          if (claim) prefetch_write(yg + ahead_rows * ldy, out_group_bytes);
        }
        k(xg, yg, ldx, ldy, scale, tw);
        continue;
      }
      alignas(64) T in[kMaxGroup];
      alignas(64) T tail[kMaxGroup];
      const int nv = int(nr - r);
      std::memcpy(in, xg, sizeof(T) * size_t(nv * ldx));
      std::memset(in + nv * ldx, 0, sizeof(T) * size_t((VC - nv) * ldx));
      k(in, tail, ldx, ldy, scale, tw);
      std::memcpy(yg, tail, sizeof(T) * size_t(nv * ldy));
    }
    if (staged) tile::copy_block(out, y + r0 * ldy, sizeof(T) * size_t(nr * ldy), true);
  };
  // Jobs of about 16384 points, as on the other routes; one fence per job.
  const int64_t blocks = (rows + block_rows - 1) / block_rows;
  const BatchJobs jobs(blocks, std::max<int64_t>(1, 16384 / (block_rows * n)));
  Pool::get().run(jobs.count(), [&](int j) {
    for (int64_t b = jobs.begin(j); b < jobs.end(j); ++b) block(b);
    if (store != Store::Plain) _mm_sfence();
  });
}

// A kernel streams its group of VC rows out line by line, and a line that
// two groups share is written half by one call and half by the next. Double
// groups that are whole lines share none when the output starts on a line,
// and every one when it does not (numpy's large arrays start 16 bytes past
// one): there the staging blocks, which write 4 KiB at a time, pay for their
// copy from rows of 18 points. Measured on one core, calls alternated in one
// process, outputs 16 bytes past a line, streamed from the kernels -> staged
// (ms): c2c double rows of 18, 22, 24, 34 and 60 points 8.2-8.9 -> 5.8-6.1,
// 11.2-12.0 -> 7.5-7.6, 7.2-8.1 -> 6.2-6.4, 11.9-12.5 -> 7.4-8.6, 9.7-11.0
// -> 7.1-7.2; rows of 12 to 16 points 5-25 % slower staged. Float rows
// measured mixed (rows of 20 points 7 % faster staged, of 12 points 14 %
// slower) and keep the kernels' stores.
template <typename T>
bool split_groups(const T* y, int64_t ldy) {
  const uint64_t row = uint64_t(ldy) * sizeof(T);
  return sizeof(T) == sizeof(double) && row > 256 && (cvec<T>::VC * row) % 64 == 0 &&
         reinterpret_cast<uintptr_t>(y) % 64 != 0;
}

// Non-temporal stores when the switch (or, unset, the store chooser,
// starting from the size of the output) asks for them: from the kernels when
// every row starts on a 16-byte boundary, else through staging blocks when
// their rows are whole 8-byte words (the words they go out in: all but odd
// float real rows). The staging costs a copy besides the stores, so by size
// alone it pays only for twice the output (one core, float rows of 15
// points: 33.5 MB of output 2.78 ms with plain stores against 3.45 staged,
// 67 MB 9.9-10.2 against 7.2-7.7).
template <typename T>
Store store_of(const T* y, int64_t rows, int64_t ldy, StoreSite site, int n, StoreTrial& trial) {
  const uint64_t bytes = uint64_t(rows) * uint64_t(ldy) * sizeof(T);
  // Streamed from the kernels: rows on 16-byte boundaries (split_groups).
  const bool direct = (reinterpret_cast<uintptr_t>(y) & 15) == 0 && (ldy * sizeof(T)) % 16 == 0 &&
                      !split_groups(y, ldy);
  const bool staged = !direct && (ldy * sizeof(T)) % 8 == 0;
  trial.begin(site, n, bytes, direct || staged, stream_output(staged ? bytes / 2 : bytes));
  if (!nt_stores_on()) return Store::Plain;
  if (direct) return Store::Stream;
  return staged ? Store::Staged : Store::Plain;
}

template <typename T, Kind K, bool INV>
Kernel<T> pick_store(int n, Store st) {
  return st == Store::Stream ? pick<T, K, INV, true>(n) : pick<T, K, INV, false>(n);
}

}  // namespace

bool short_rows_ok(int n) {
  int f[5];
  return factors_of(n, f);
}

template <typename T>
void short_rows_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  int f[5];
  factors_of(n, f);
  ShortTw<T> tw;
  fill_tw(tw, f, inverse, false);
  const int64_t ld = 2 * int64_t(n);
  T* yt = reinterpret_cast<T*>(y);
  StoreTrial trial;
  const Store st = store_of(yt, rows, ld, StoreSite::ShortC2C, n, trial);
  const Kernel<T> k = inverse ? pick_store<T, Kind::C2C, true>(n, st)
                              : pick_store<T, Kind::C2C, false>(n, st);
  run_rows<T>(k, reinterpret_cast<const T*>(x), yt, rows, ld, ld, n,
              inverse ? static_cast<T>(1.0 / n) : T(1), tw, st);
}

bool short_real_ok(int n) {
  return n % 2 ? short_rows_ok(n) : short_rows_ok(n / 2);
}

template <typename T>
void short_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int f[5];
  factors_of(m, f);
  ShortTw<T> tw;
  fill_tw(tw, f, false, n % 2 == 0);
  const int64_t ldy = 2 * int64_t(n / 2 + 1);
  T* yt = reinterpret_cast<T*>(y);
  StoreTrial trial;
  const Store st = store_of(yt, rows, ldy, StoreSite::ShortRfft, n, trial);
  const Kernel<T> k = n % 2 ? pick_store<T, Kind::R2C, false>(m, st)
                            : pick_store<T, Kind::R2CHalf, false>(m, st);
  run_rows<T>(k, x, yt, rows, n, ldy, n, T(1), tw, st);
}

template <typename T>
void short_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int f[5];
  factors_of(m, f);
  ShortTw<T> tw;
  fill_tw(tw, f, true, n % 2 == 0);
  StoreTrial trial;
  const Store st = store_of(y, rows, int64_t(n), StoreSite::ShortIrfft, n, trial);
  const Kernel<T> k = n % 2 ? pick_store<T, Kind::C2R, true>(m, st)
                            : pick_store<T, Kind::C2RHalf, true>(m, st);
  run_rows<T>(k, reinterpret_cast<const T*>(X), y, rows, 2 * int64_t(n / 2 + 1), n, n,
              static_cast<T>(1.0 / m), tw, st);
}

template void short_rows_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t,
                                    int, bool);
template void short_rows_c2c<double>(const std::complex<double>*, std::complex<double>*,
                                     int64_t, int, bool);
template void short_rows_rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void short_rows_rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void short_rows_irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void short_rows_irfft<double>(const std::complex<double>*, double*, int64_t, int);

}  // namespace orvane::cpu_engine
