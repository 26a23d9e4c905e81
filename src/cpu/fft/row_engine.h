// Row engine: self-sorting mixed-radix FFT of one row of n complex points,
// n >= 16, a multiple of 4 with no prime factor above 7.  Rows are
// interleaved (re, im) arrays of 2n values of T.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

// One sweep over the row: a first pass (radix 4, 8 or 16, no twiddles, or
// 20 = 4x5 and 40 = 8x5 with constant twiddles), a twiddled pass of radix
// r (2, 3, 4, 5, 7 or 8), or a radix-r pass fused with a radix-r2 pass
// (r = r2 = 4, 8, 3 or 5, r = 4 and r2 = 8, or r = 2 and r2 = 3, 5 or 7).
struct RowStep {
  enum Kind { First, Single, Fused } kind;
  int r;
  int r2;      // second radix of a fused step (r otherwise)
  int Ls;      // points combined before the step
  size_t off;  // start of the step's twiddles in tab (row_passes.h layout)
  // A fused step whose table would not stay in the caches keeps only the
  // bases of its second stage and derives the rest (row_passes.h).
  bool derived = false;
  // The points each butterfly of the sweep combines (r*r2 for a fused step).
  int radix() const { return kind == Fused ? r * r2 : r; }
};

// Layout of a work row.  Point i of a padded row lives at i + (i >> sh) * P:
// segments of 2^sh points, each followed by P unused points.  A long
// power-of-two row's passes read R points at strides of whole segments; in
// a plain row those all fall in one set of the L1 cache (and, on huge
// pages, of L2), which holds only a few of them, so every column vector
// fetches them again from further out.  The pad moves each segment to
// another set.  Only the work areas are padded: the caller's rows are read
// and written plain.  P = 0: a plain row.
// Segments may also be odd * 2^sh points (pieces of 3 * 2^13 points, a
// multiple of 4 KiB apart, share sets as the powers of two do): the segment
// of point i is then (i >> sh) / odd, taken as (i >> sh) times
// div = ceil(2^32 / odd), over 2^32, which is exact for every point of a
// row (i >> sh < 2^32 / odd) and costs no branch; odd = 1 gives i >> sh.
struct RowPad {
  int sh = 0;
  int P = 0;
  int64_t div = int64_t(1) << 32;
  // Extra points before point i; at(i) = where point i lives.
  ptrdiff_t shift(int64_t i) const {
    return static_cast<ptrdiff_t>((((i >> sh) * div) >> 32) * P);
  }
  ptrdiff_t at(int64_t i) const { return static_cast<ptrdiff_t>(i) + shift(i); }
  // The layout of segments of `seg` points (odd * 2^sh), each followed by
  // P unused points.
  static RowPad segments(int seg, int P) {
    RowPad p;
    while ((seg >> p.sh) % 2 == 0) ++p.sh;
    const int64_t odd = seg >> p.sh;
    p.div = ((int64_t(1) << 32) + odd - 1) / odd;
    p.P = P;
    return p;
  }
  // Between the outputs q and q+1 of a step at Ls (its runs lie in one
  // segment, or, staging map, one run per segment).
  ptrdiff_t stride(int64_t Ls) const { return at(Ls) - at(0); }
};

// The plain layout known at compile time: the passes of rows that are never
// padded nor staged (run_steps) take it, and their address arithmetic folds
// away (a runtime RowPad of zeros cost rows of 256 points 6 %).
struct NoPad {
  static constexpr ptrdiff_t shift(int64_t) { return 0; }
  static constexpr ptrdiff_t at(int64_t i) { return static_cast<ptrdiff_t>(i); }
  static constexpr ptrdiff_t stride(int64_t Ls) { return static_cast<ptrdiff_t>(Ls); }
};

// Segments of a padded row at most (its plan pads only then, row_engine.cpp).
constexpr int kMaxPadSegments = 32;

// Values of T in each of the work areas s0, s1 that a row of n points
// needs: 2n, and the pads of a padded layout (64 bytes per segment).
template <typename T>
constexpr size_t row_work_vals(int n) {
  return 2 * static_cast<size_t>(n) + kMaxPadSegments * 64 / sizeof(T);
}

// A row's output that starts 16 bytes past a 32-byte boundary, as numpy's
// large arrays do, takes the last step's vector stores across cache lines
// half the time (one store in two touches two lines).  Such a step runs
// its column vectors shifted by this many columns instead, so that they
// store on 32-byte boundaries (row_sweeps.h, shifted_last).
template <typename T>
constexpr int shifted_cols() {
  return static_cast<int>(16 / (2 * sizeof(T)));
}

// A plan of two steps whose last step has fewer column vectors than the
// shifted form takes (shifted_last: it would run two more) can run on a
// rotated row instead: the first pass writes each run of the last step's
// columns rotated by shifted_cols places (column j at j - D, the first D
// at the end), so that the last step loads whole vectors of columns D + VC*jv
// on from 32-byte boundaries and stores them on 32-byte boundaries of y; its
// last vector wraps (row_passes.h, rfused_rotated).  Every column gets the
// same operations: the same bits.  (run_rotated in row_sweeps.h.)
template <typename T>
struct RowPlan {
  std::vector<int> sched;       // the radix schedule (row_schedule)
  std::vector<RowStep> steps;   // the sweeps that carry it out, in order
  std::vector<T, ScratchAlloc<T>> tab;  // twiddles of the steps, from a cache line
  RowPad pad;                   // layout of the work areas between the steps
  // Where tab holds the last step's twiddles for its shifted column vectors
  // (shifted_last in row_sweeps.h); kNoShift: the plan has none.
  size_t shifted_off = kNoShift;
  // Where tab holds the last step's twiddles for the rotated row (the same
  // columns as the shifted vectors, and the wrapped last one); kNoShift:
  // the plan does not rotate.
  size_t rotated_off = kNoShift;
  // Where tab holds W^j alone for each column vector of a last radix-8 pass
  // whose full table is past the limit of full tables (row_engine.cpp): the
  // pass derives the other six powers from it (powers8_vec); kNoShift:
  // none.
  size_t powers_off = kNoShift;
  static constexpr size_t kNoShift = ~size_t(0);
};

// The cached plan of length n and direction; valid for the process.
template <typename T>
const RowPlan<T>& row_plan(int n, bool inverse);

// A plan of n points, n < 2^17, whose steps take the given radices in
// order (a first pass of 4, 8 or 16, then steps as the cached radices of
// row_engine.cpp make them), for a caller that needs a step where the usual
// plan has none.  Cached per length and direction: a caller passes the same
// radices for a length every time.
template <typename T>
const RowPlan<T>& row_plan_radices(int n, bool inverse, const std::vector<int>& radices);

// The plan of the pieces of n points of long double rows (row_decimated.h):
// row_plan's, or one made for the pieces where that pays.
const RowPlan<double>& piece_plan(int n, bool inverse);
// The plan of a piece of 16384, 24576 or 32768 double points as its parts
// of 4096 and a last step (nested_pieces), which piece_plan gives where the
// L2 cache is small.
const RowPlan<double>& nested_piece_plan(int n, bool inverse = false);

// How the sweeps of one row run.
struct RowRun {
  enum Kind { Serial, Fetch, Pooled } kind = Serial;
  const void* ahead = nullptr;  // Fetch: a later row's input to bring into L2
  size_t ahead_bytes = 0;
  const void* claim = nullptr;  // Fetch: the next row's output to claim for writing
  size_t claim_bytes = 0;
  bool near = false;  // Fetch: into L1 (a short row), not L2
  int64_t jobs = 0;   // Pooled: runs per sweep (0: one per 16384 points)
  // The row is its call's only one: its output is the call's own, often
  // reused (a batch's rows write cold memory).
  bool alone = false;

  static RowRun fetch(const void* ahead, size_t bytes, const void* claim = nullptr,
                      size_t claim_bytes = 0) {
    RowRun h;
    h.kind = Fetch;
    h.ahead = ahead;
    h.ahead_bytes = bytes;
    h.claim = claim;
    h.claim_bytes = claim_bytes;
    return h;
  }
  // Row r of a batch job whose rows end before r1 (x, y: the batch, xn and
  // yn values a row): fetch the input of row r + ahead, and claim row r + 1's
  // output when the rows are stored in place (claim; not streamed).
  // Input rows of up to 4 KiB come into L1: they fit beside the row at work,
  // and the first pass's strided loads, each taking half a line, no longer
  // wait for L2. Measured against L2, processes alternated: c2c f32 rows of
  // 256 and 512 points one core 9-12 % faster, eight threads 8-9 %; c2c f64
  // 256 and real rows of 512 float or 256 double 2-5 %; rows of 8 KiB
  // (c2c f64 512) 13 % slower on one core.
  template <typename X, typename Y>
  static RowRun batch_row(int64_t r, int64_t r1, const X* x, size_t xn, const Y* y, size_t yn,
                          bool claim, int64_t ahead = 2) {
    RowRun h = fetch(r + ahead < r1 ? x + (r + ahead) * xn : nullptr, xn * sizeof(X),
                     claim && r + 1 < r1 ? y + (r + 1) * yn : nullptr, yn * sizeof(Y));
    h.near = xn * sizeof(X) <= 4096;
    return h;
  }
  static RowRun pooled(int64_t jobs = 0) {
    RowRun h;
    h.kind = Pooled;
    h.jobs = jobs;
    return h;
  }
};

// y = scale * DFT(x) (sign + when inverse).  s0 and s1 are work areas of
// row_work_vals<T>(n) values; yrow may equal xrow but must not overlap s0
// or s1.  Double rows of 2^19 and 2^20 points run in pieces
// (row_decimated.h), here and in the forms below.
template <typename T>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse,
             T scale, T* s0, T* s1);

// row_c2c run as `how` (a RowRun::fetch) says: beside its sweeps it fetches
// a later row's input into L2 and claims the next row's output for writing
// (with_sweeps says how). Same results as row_c2c to the bit.
template <typename T>
void row_c2c_fetch(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
                   T* s0, T* s1, const RowRun& how);

// The same transform with every pass shared out over the engine pool, for
// long rows that come alone or in small batches (same results to the bit).
template <typename T>
void row_c2c_pooled(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse,
                    T scale, T* s0, T* s1);

// Whether a batch of `rows` rows of length n is better run row by row with
// pooled passes: long rows, fewer rows than engine threads, a pool to use.
bool pooled_rows(int64_t rows, int n);

// Whether the rows of a batch of `jobs` jobs, whose input and output come
// to in_out_bytes (row_in_bytes and row_out_bytes a row), fetch ahead
// (RowRun::batch_row).  Not when the calling thread runs the batch alone and
// all of it fits in L2: it is in the caches already, and the fetches cost
// 15-20 % of the transform there.  Nor on several threads for rows over 16
// KiB both ways, or on many for rows over 8 KiB of batches that the
// last-level cache may hold (BatchJobs gives them long runs): see
// kMaxFetchRowBytes.
bool batch_fetches(int64_t jobs, uint64_t in_out_bytes, size_t row_in_bytes,
                   size_t row_out_bytes);

// On several threads, rows over this many bytes both ways (in and out) run
// in long jobs without fetching ahead: the hardware prefetchers keep up with
// long runs through the batch, and the requests only compete with them.
// Measured on eight threads, processes alternated three times: c2c f32
// 1024x4096 0.82-0.86 -> 0.70-0.78 ms, r2c f64 1024x4096 0.86-0.90 ->
// 0.77-0.81, c2r 3-8 %, the rest level.  On one core the same measured
// 5-20 % faster or 14-25 % slower from one hour to the next: one core keeps
// jobs of rows_per_job rows that fetch.
constexpr size_t kMaxFetchRowBytes = 16384;
// From kManyFetchThreads threads on, the same holds for rows over
// kManyFetchRowBytes, whose fetches then compete with the other cores' for
// the memory's bandwidth.  Rows of 16 KiB (complex double rows of 1000 and
// 1024 points, float of 2048, real double of 2048 back), calls alternated in
// one process: eight threads 5-10 % faster, seven 3-6 %; six -8 to +4 %,
// four -12 to +8 %, two 9-22 % slower.  Rows of 8 KiB on eight threads
// without fetching: complex rows 3-6 % slower, real ones level to 3 %
// faster, so they keep it.
// Batches of over kManyFetchBatchBytes in and out keep fetching such rows:
// while other processes hold the last-level cache, theirs come from memory,
// and the fetch ahead hides that.  Eight threads in such a phase, calls
// alternated in one process, rows of 16 KiB with 128 MiB in and out: c2c
// f64 4096x1024 2.2-3.4 -> 1.7-2.5 ms, 4194x1000 and 8192x1024 16-30 %
// faster, c2c f32 4096x2048, rfft and irfft f64 4096x2048 14-20 %; in a
// quiet phase 5-10 % slower (above).  Batches of 64 MiB (c2c f32 2048x2048,
// c2r f64 2048x2048) ran 5-10 % slower with the fetch in either phase.
constexpr size_t kManyFetchRowBytes = 8192;
constexpr int kManyFetchThreads = 7;
constexpr uint64_t kManyFetchBatchBytes = uint64_t(96) << 20;

// The radix schedule alone (exposed for tests).
std::vector<int> row_schedule(int n);

}  // namespace orvane::cpu_engine
