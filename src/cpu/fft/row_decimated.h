// Long rows in pieces that stay in L2.  A row of m = R*M points, R the radix
// of its plan's last step, is cut into R rows of M points (piece g holds the
// points g, g+R, g+2R, ...), each piece is transformed whole in L2 by the
// M-point plan, and the plan's last step combines them.  The plan's earlier
// sweeps compute the same R transforms of M points, in the layout the last
// step reads, but each of them crosses the whole row through the far
// caches: a row of 2^19 double points makes three such trips for them, here
// one (the pieces' first pass, read from the row as the cut would read it)
// and the pieces' own read and write.
// Same results as the sweeps to rounding; each point gets the same
// operations however the work is shared out.
// Measured against the sweeps, calls alternated in one process (best ms):
// one core, irfft of 2^20 double points 10.1-10.6 against 12.8-13.5, rfft
// 9.1-9.4 against 11.0-11.1, c2c of 2^19 8.7 against 10.9; eight threads
// 1.35 / 1.54, 1.31 / 1.36, 1.24 / 1.30.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/cache_geometry.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/real.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_sweeps.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/split_kernels.h"
#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

// The radix of a plan's last step: the number of pieces.
template <typename T>
int last_radix(const RowPlan<T>& pl) {
  return pl.steps.back().radix();
}

// Points of a piece at most: a piece and the work area its plan's steps
// after the first pass use (512 KiB each for double) stay in the 2 MiB L2.
constexpr int kMaxPiece = 32768;

// Whether the pieces of a row take their first pass straight from the row
// (first_pass_to_pieces): a 16-point first pass in whole column vectors, and
// the rest of the pieces' plan made of an even number of sweeps whose last
// one (a blocked radix-8 pair) reads the other work area, so that the piece
// itself can hold the first pass's output and the result.  (The plans of
// both directions have the same steps.)
// pieces_from_row: whether the pieces' plan of M points, of steps sub, has
// that form.
inline bool nested_pieces(int M, const std::vector<RowStep>& sub);
inline bool pieces_from_row(int M, const std::vector<RowStep>& sub) {
  if (nested_pieces(M, sub)) return true;
  const size_t S = sub.size();
  return first16_ok<double>(M) && sub[0].kind == RowStep::First && sub[0].r == 16 && S >= 4 &&
         S % 2 == 0 && pair8_at<double>(sub, S - 2, true);
}
inline bool first_pass_from_row(const RowPlan<double>& pl, int m) {
  const int M = m / last_radix(pl);
  return first16_ok<double>(M) && pieces_from_row(M, piece_plan(M, false).steps);
}

// Long double rows of other lengths (rows of 10^6 reals: 500000 points, 25
// pieces of 20000) are cut into their pieces instead: piece g, the points g,
// g+R, g+2R, ..., is copied out whole and transformed by its own plan,
// whatever that is (most pieces' plans take their first pass from the row
// instead: cut_first_pass_to_pieces).  The cut is one trip through the far
// caches more than a first pass from the row, and the sweeps it replaces
// make two or three.
// Kept to rows of 4 MiB and more whose last step has 16 points or more.
// Measured against the sweeps, one core, calls alternated in one process
// on a loaded host (median ms of 30): irfft of 10^6 reals 7.63 -> 5.85, rfft
// 6.93 -> 6.87, c2c of 10^6 points 12.1 -> 11.9.  Pieces a multiple of 4 KiB
// apart, whose runs share sets of the L1 cache as the last step reads them
// (the powers of two pad instead), still gain: real rows of 819200 points
// (25 pieces of 16384) 4.72 -> 3.92, back 6.00 -> 3.74.  Rows whose pieces
// run nested pad after each piece instead (odd_piece_pad in
// row_engine.cpp) and are not cut.
template <typename T>
bool cut_rows(const RowPlan<T>& pl, int m) {
  if constexpr (std::is_same_v<T, double>) {
    const int R = last_radix(pl), M = m / R;
    return m >= (1 << 18) && pl.pad.P == 0 && R >= 16 && M <= kMaxPiece && M % 4 == 0;
  }
  return false;
}

// Whether a row of m points with plan pl runs in pieces: double rows whose
// plan pads its work areas (2^17 to 2^20 points: a power of two whose
// segments are the pieces; and rows whose pieces run nested, 3 * 2^17
// points in pieces of 24576), whose pieces fit kMaxPiece and take their
// first pass from the row, and the rows cut into their pieces (cut_rows).
// Float rows of these lengths are half the bytes and stay ahead of other
// libraries with the plain sweeps; the code below is for double rows alone
// (callers test std::is_same_v<T, double>).
template <typename T>
bool decimated_rows(const RowPlan<T>& pl, int m) {
  if constexpr (std::is_same_v<T, double>)
    return (pl.pad.P != 0 && m / last_radix(pl) <= kMaxPiece && first_pass_from_row(pl, m)) ||
           cut_rows(pl, m);
  return false;
}

// Columns of the pieces in a block of the cut: each piece gets a run of them.
constexpr int kCutCols = 32;

// Cuts the row z of m points into the R pieces of M points in w (piece g
// from w + 2*g*M): point c of piece g is point c*R + g of the row.
template <typename Exec>
void cut_to_pieces(const double* z, double* w, int m, int R, Exec& exec) {
  const int M = m / R;
  exec((M + kCutCols - 1) / kCutCols, [&](int64_t lo, int64_t hi) {
    for (int64_t b = lo; b < hi; ++b) {
      const int c0 = static_cast<int>(b) * kCutCols, c1 = std::min(M, c0 + kCutCols);
      for (int g = 0; g < R; ++g) {
        double* d = w + 2 * static_cast<ptrdiff_t>(g) * M;
        for (int c = c0; c < c1; ++c)
          _mm_storeu_pd(d + 2 * c, _mm_loadu_pd(z + 2 * (static_cast<ptrdiff_t>(c) * R + g)));
      }
    }
  });
}

// The two work areas of a cut piece's plan (thread_area).
struct CutWork;

// Values of each of those areas: a gap between them, so that they do not
// lie a multiple of 4 KiB apart (scratch_areas).
inline size_t cut_work_len(int M) {
  return (row_work_vals<double>(M) + 7) / 8 * 8 + 32;
}

// Whether a cut piece p, transformed by its plan sub from step `from` on
// (p holding the input of that step), can be the plan's work area s (0: s0,
// 1: s1) itself, beside one area of the thread instead of two: the piece and
// two areas of pieces of 20000 points (rows of 10^6 reals) take 960 KB, past
// an L2 of 512 KiB.  The sweeps alternate between the areas (run_steps: a
// blocked radix-8 pair is one sweep) and the last writes p; where that one
// reads p, it runs in place, which a single step does (its one group reads
// and writes the same points, a column vector at a time) and a pair does not.
// The plan's areas must be plain (p has no room for pads).  The same kernels
// on the same values: the same bits.  One core, calls alternated in one
// process (median of 12 rounds, new/old): rfft of 10^6 reals 0.92-0.93,
// irfft 0.99, c2c of 500000 points 0.95-0.96, inverse 0.94; rfft of 720000
// reals 0.97, irfft 0.98.
inline bool piece_as_work(const RowPlan<double>& sub, size_t from, int s) {
  const size_t S = sub.steps.size();
  int cur = first_read_area(from);
  int reads = cur;
  bool pair = false;
  for (size_t i = std::max<size_t>(from, 1); i < S; cur ^= 1) {
    reads = cur;
    pair = i + 1 < S && pair8_at<double>(sub.steps, i, true);
    i += pair ? 2 : 1;
  }
  return sub.pad.P == 0 && !(pair && reads == s);
}

// Transforms the R cut pieces in w in place, each by the plan of M points.
template <typename Exec>
void transform_cut_pieces(double* w, int m, int R, bool inverse, Exec& exec) {
  const int M = m / R;
  const RowPlan<double>& sub = row_plan<double>(M, inverse);
  const size_t len = cut_work_len(M);
  const bool own = piece_as_work(sub, 0, 0);
  exec(R, [&](int64_t lo, int64_t hi) {
    double* a = thread_area<double, CutWork>(2 * len);
    for (int64_t g = lo; g < hi; ++g) {
      double* p = w + 2 * static_cast<ptrdiff_t>(g) * M;
      row_c2c<double>(p, p, M, sub, inverse, 1.0, own ? p : a, own ? a : a + len);
    }
  });
}

// Merges the bins X of an inverse real row (a row of 2m reals) into the
// packed points Z_k (from bins k and m-k) of two runs: k0 .. k0+cnt-1 to L
// (with one spare point after them) and their mirrors m-k0-cnt .. m-k0-1 to
// H; k0 and cnt even, k0 + cnt <= m/2.  Every vector of bins pairs a point
// of the one run with a point of the other.  The bins are grouped as
// irfft_merge groups them (vectors from one past a multiple of VC, the
// scalar form from split_kvec on), so the points are the ones irfft_merge
// writes, to the bit.
inline void merge_runs(const double* X, int m, const SplitTw<double>& st,
                       const SplitTab<double>& tab, int k0, int cnt, double* L, double* H) {
  using T = double;
  using V = cvec<T>;
  const int kvec = split_kvec<T>(m), mid = m / 2, j0 = m - k0 - cnt;
  auto vec = [&](int k, V& zk, V& zm) {
    merge_lanes(V::load(X + 2 * k), V::load(X + 2 * (m - k - 1)).rev(), split_w(tab, k), zk, zm);
  };
  V zk, zm;
  if (k0 == 0) {
    merge_edges(X, X + 2 * m, L);
  } else {
    // Point k0 is the second lane of the vector from k0 - 1.
    vec(k0 - 1, zk, zm);
    alignas(32) T tmp[4];
    zk.store(tmp);
    L[0] = tmp[2];
    L[1] = tmp[3];
  }
  const int kend = std::min(k0 + cnt, kvec);
  for (int k = k0 + 1; k < kend; k += 2) {
    vec(k, zk, zm);
    zk.store(L + 2 * (k - k0));
    zm.rev().store(H + 2 * (m - k - 1 - j0));
  }
  // The scalar tail next to m/2; point m/2 keeps the second result.
  for (int k = std::max(kvec, k0); k <= mid && k < k0 + cnt + 1; ++k) {
    T wk[2], a[2], c[2];
    split_w1(st, k, wk);
    merge_pair(X + 2 * k, X + 2 * (m - k), wk, a, c);
    if (k - k0 < cnt) std::copy(a, a + 2, L + 2 * (k - k0));
    if (m - k - j0 < cnt) std::copy(c, c + 2, H + 2 * (m - k - j0));
  }
}

// The work areas of the pieces' plan (thread_area): apart from the engine's
// scratch, whose areas hold the pieces.
struct PieceWork;

// Column vector k of the R0-point first pass of a piece (R0 = 4, 8 or 16),
// read from the row (point c of piece g is point c*R + g of the row):
// run[u] + off holds the point of the piece's column k in the u-th of R0
// equal runs of the row, and the point of column k+1 comes R points after
// it, so each input vector is two halves from points R apart.
template <int R0>
inline void first_of_piece(const double* const* run, ptrdiff_t off, int R, int k, double* dst,
                           __m256d im, bool inverse) {
  using V = cvec<double>;
  V in[R0], y[R0];
  for (int u = 0; u < R0; ++u)
    in[u] = V(_mm256_loadu2_m128d(run[u] + off + 2 * R, run[u] + off));
  first_bf<double, R0>(in, y, im, inverse);
  store_cols<R0>(dst, y, k);
}
// The same from runs staged with their column vectors whole (at run[u] + off).
template <int R0>
inline void first_of_staged(const double* const* run, ptrdiff_t off, int k, double* dst,
                            __m256d im, bool inverse) {
  using V = cvec<double>;
  V in[R0], y[R0];
  for (int u = 0; u < R0; ++u) in[u] = V::load(run[u] + off);
  first_bf<double, R0>(in, y, im, inverse);
  store_cols<R0>(dst, y, k);
}

// Column vectors of first_pass_of_pieces a unit.
constexpr int kFirstBlock = 16;

// Bytes of the runs a staged first pass copies at a time at least
// (first_pass_stage), and at most (on one thread, whole column vectors of
// all the pieces: 4 KiB of each run for the 256 parts of a row of 2^21
// reals; first_pass_of_pieces).
constexpr int kStageBytes = 16384;
constexpr int kMaxStageBytes = 131072;

// Points of each run of the 16-point first pass of a row in pieces (a point
// of two columns of a piece, for as many pieces and column vectors) that go
// through a buffer at a time at least, or 0 to read the row in place.
// Its 16 runs lie a power of two apart, in one set of the L1 cache, and the
// R pieces of a column vector take their halves of the same lines in turn:
// an L1 of 8 ways loses lines to the other runs before their last use, and
// a copy of the runs into the buffer (where each run has sets of its own)
// reads each line once.  One core, processes alternated, L1 of 8 ways
// (32 KiB, AMD EPYC; 20th percentile ms): rfft of 2^16 reals 0.187-0.191 ->
// 0.167-0.171, 2^18 1.00-1.06 -> 0.94-1.00, 2^19 2.17-2.28 -> 2.10-2.23;
// 32 pieces (a vector's runs fill 16 KiB): 2^18 reals in nested pieces
// (32 parts of 4096) 0.88-0.93 -> 0.80-0.81, 2^21 in 32 pieces of 32768
// level; nested pieces in blocks of 32 parts: 2^19 reals (64 parts)
// 1.70-1.76 -> 1.55-1.63, 2^21 (256) 11.48-11.69 -> 10.35-10.85, 2^20
// (128) level.  The first pass of cut pieces by their own plans
// (cut_first_pass_to_pieces) does not stage (3 * 2^18 reals 10 % slower).
// With more ways (12, 48 KiB) the copy measured level or slower, and the
// row is read in place.
inline int first_pass_stage() {
  const int ways = l1_data_ways();
  return ways > 0 && ways <= 8 ? kStageBytes / (16 * 32) : 0;
}

// The buffer of a staged first pass (thread_area).
struct FirstPassStage;

// Copies the block of nvs column vectors from vector s0, pieces g0 to
// g0+gs-1, of the R0 runs of R pieces into buf (blocks of nv vectors of G
// pieces), point g of the two columns of a vector side by side, as the
// butterflies load them: pair (t, i) of the block at 4 (t G + i); staged[u]
// is run u's.  The sizes as arguments: read from the caller's closure, they
// would be loaded again after every store.
template <int R0>
inline void stage_block(const double* const* run, double* buf, int s0, int nvs, int g0, int gs,
                        int R, int G, int nv, const double** staged) {
  for (int u = 0; u < R0; ++u) {
    double* d = buf + u * 4 * nv * G;
    for (int t = 0; t < nvs; ++t) {
      const double* src = run[u] + 2 * (static_cast<ptrdiff_t>(2 * (s0 + t)) * R + g0);
      for (int i = 0; i < gs; i += 2) {
        const __m256d a = _mm256_loadu_pd(src + 2 * i);
        const __m256d b = _mm256_loadu_pd(src + 2 * R + 2 * i);
        _mm256_store_pd(d + 4 * (t * G + i), _mm256_permute2f128_pd(a, b, 0x20));
        _mm256_store_pd(d + 4 * (t * G + i) + 4, _mm256_permute2f128_pd(a, b, 0x31));
      }
    }
    staged[u] = d;
  }
}

// The R0-point first pass of the R pieces of the row z (m points), piece g
// written from piece(g).  For each column vector of the pieces it takes the
// pieces in turn: their inputs, a point of each piece side by side, are R0
// runs of the row read front to back, and each piece gets a run of 16 * R0
// bytes.  stage > 0: at least `stage` points of each run at a time are
// copied into a buffer first (whole column vectors of all pieces, or one
// vector of a run of pieces where a vector has more), each point of a
// vector's two columns beside the other, so that the butterflies load whole
// vectors (first_pass_stage; the same operations on the same values, so the
// same bits; against a plain copy, rfft of 2^16 reals 0.165-0.168 ->
// 0.161-0.163 ms).
// On one thread, nested pieces with more parts than that take all of them
// at once, in L2, rather than runs of `stage` parts in L1: the row is read
// in runs of whole columns of the parts (4 KiB for 256 parts), which its
// prefetch keeps ahead of.  One core, calls of both alternated in one
// process (median of 16 rounds, new/old): rfft of 2^21 reals (256 parts)
// 0.91-0.94, 2^20 (128) 0.98, 3 * 2^18 (96) 0.98, 2^19 (64) 0.97-1.01;
// c2c of 2^20 points 0.92, 2^19 0.96, inverse 0.98 and 0.96.  Two column
// vectors a block measured no better.  On eight threads, whose cores share
// the memory, it ran 4-5 % slower (rfft of 2^19 and 2^20 reals).
template <int R0, typename Piece, typename Exec>
void first_pass_of_pieces(const double* z, int m, int R, bool inverse, const Piece& piece,
                          Exec& exec, int stage = 0) {
  const int M = m / R, Nt = M / R0, NV = Nt / 2;
  const auto im = cvec<double>::imask(inverse);
  const double* run[R0];
  for (int u = 0; u < R0; ++u) run[u] = z + 2 * static_cast<ptrdiff_t>(u) * Nt * R;
  // A block of the staged form: nv column vectors of G pieces each, whole
  // vectors of all R pieces where a vector has no more points than
  // `stage`, or on one thread where it fits kMaxStageBytes.
  const bool whole =
      stage >= R || (stage > 0 && Pool::get().batch_threads() == 1 &&
                     4 * static_cast<size_t>(R) * R0 * sizeof(double) <= kMaxStageBytes);
  const int G = whole ? R : stage / 2 * 2, nv = whole ? std::max(1, stage / R) : 1;
  if (R % 2 != 0 || G < 2) stage = 0;
  const size_t staged_vals = 4 * static_cast<size_t>(nv) * G * R0;
  // Blocks past L1 (whole blocks of 64 to 128 parts) ask for the next
  // block's runs into L2 while they run their butterflies, so that the copy
  // reads L2 instead of waiting on the far caches with nothing to hide the
  // wait; blocks in L1 would lose their lines to it, and blocks of more than
  // an eighth of L2 (256 parts, 128 KiB) measured level.  The same
  // operations: the same bits.  See transform_pieces for the figures.
  const size_t block_bytes = staged_vals * sizeof(double);
  const bool ahead = whole && block_bytes > kStageBytes &&
                     8 * block_bytes <= static_cast<size_t>(l2_cache_bytes());
  // By value: through the references of a [&] capture, the sizes and the
  // pieces' places would be loaded again after every store.
  exec((NV + kFirstBlock - 1) / kFirstBlock, [=](int64_t lo, int64_t hi) {
    const int v0 = static_cast<int>(lo) * kFirstBlock;
    const int v1 = static_cast<int>(std::min<int64_t>(hi * kFirstBlock, NV));
    if (stage == 0) {
      for (int v = v0; v < v1; ++v)
        for (int g = 0; g < R; ++g)
          first_of_piece<R0>(run, 2 * (static_cast<ptrdiff_t>(2 * v) * R + g), R, 2 * v,
                             piece(g), im, inverse);
      return;
    }
    double* const buf = thread_area<double, FirstPassStage>(staged_vals);
    const double* staged[R0];
    for (int s0 = v0; s0 < v1; s0 += nv) {
      const int nvs = std::min(nv, v1 - s0);
      for (int g0 = 0; g0 < R; g0 += G) {
        const int gs = std::min(G, R - g0);
        stage_block<R0>(run, buf, s0, nvs, g0, gs, R, G, nv, staged);
        if (ahead && s0 + nv < v1) {
          // The next block's runs, while this one's butterflies run.
          LinesAhead next;
          const size_t off = sizeof(double) * 4 * static_cast<size_t>(s0 + nv) * R;
          const size_t bytes = sizeof(double) * 4 * static_cast<size_t>(std::min(nv, v1 - s0 - nv)) * R;
          for (int u = 0; u < R0; ++u) next.add(reinterpret_cast<const char*>(run[u]) + off, bytes);
          next.spread(nvs * gs);
          for (int t = 0; t < nvs; ++t)
            for (int i = 0; i < gs; ++i) {
              next.step<_MM_HINT_T1>();
              first_of_staged<R0>(staged, 4 * (t * G + i), 2 * (s0 + t), piece(g0 + i), im,
                                  inverse);
            }
          continue;
        }
        for (int t = 0; t < nvs; ++t)
          for (int i = 0; i < gs; ++i)
            first_of_staged<R0>(staged, 4 * (t * G + i), 2 * (s0 + t), piece(g0 + i), im,
                                inverse);
      }
    }
  });
}

// The pieces a first pass of the row into its R pieces in w writes, whose
// plan is sub (piece_plan): fn(count, place), place(g) the start of piece
// g.  Those of nested plans (nested_pieces): part c of piece g, the points
// g + cR, g + cR + rR, ... of the row, is piece g + cR of r R.
template <typename Fn>
void first_pass_places(double* w, int m, int R, const RowPlan<double>& sub, const RowPad& pad,
                       Fn&& fn) {
  const int M = m / R;
  if (nested_pieces(M, sub.steps)) {
    const int r = sub.steps[4].radix(), Q = M / r;
    fn(r * R, [w, M, Q, R, pad](int g) {
      return w + 2 * pad.at(int64_t(g % R) * M + int64_t(g / R) * Q);
    });
    return;
  }
  fn(R, [w, M, pad](int g) { return w + 2 * pad.at(int64_t(g) * M); });
}

// The 16-point first pass of every piece, read from the row z into the
// pieces in w (first_pass_of_pieces).  In place of the cut, which makes the
// same trip through the far caches without arithmetic, the pieces' own
// first pass then drops out; the same operations on every point, so the
// same results to the bit.  Measured against the cut, calls alternated in
// one process (best ms): rfft of 2^20 double points one core 5.02-5.19 -> 4.56-4.71,
// eight threads 0.88-0.89 -> 0.82-0.84; c2c of 2^19 one core 4.92-4.95 ->
// 4.37-4.39, eight threads 0.77-0.84 -> 0.70-0.76, batches of four one core
// 23.0 -> 20.8.
template <typename Exec>
void first_pass_to_pieces(const double* z, double* w, int m, int R, const RowPlan<double>& sub,
                          bool inverse, Exec& exec, const RowPad& pad, int stage) {
  first_pass_places(w, m, R, sub, pad, [&](int count, const auto& place) {
    first_pass_of_pieces<16>(z, m, count, inverse, place, exec, stage);
  });
}
// The pieces of the row's own piece_plan, the stage for this machine.
template <typename Exec>
void first_pass_to_pieces(const double* z, double* w, int m, const RowPlan<double>& pl,
                          bool inverse, Exec& exec, const RowPad& pad) {
  const int R = last_radix(pl), M = m / R;
  const RowPlan<double>& sub = piece_plan(M, inverse);
  first_pass_to_pieces(z, w, m, R, sub, inverse, exec, pad, first_pass_stage());
}
// The pieces in the plan's layout.
template <typename Exec>
void first_pass_to_pieces(const double* z, double* w, int m, const RowPlan<double>& pl,
                          bool inverse, Exec& exec) {
  first_pass_to_pieces(z, w, m, pl, inverse, exec, pl.pad);
}

// Whether the pieces of a cut row take their first pass straight from the
// row (cut_first_pass_to_pieces) instead of from the cut: the pieces' plan
// (sub, of M points) keeps its work areas plain, begins with a first pass
// of 4, 8 or 16 points in whole column vectors and has two steps or more
// after it, the first of them a sweep of its own (not the head of a blocked
// radix-8 pair).
inline bool cut_first_from_row(int M, const RowPlan<double>& sub) {
  const RowStep& f = sub.steps[0];
  return sub.pad.P == 0 && f.kind == RowStep::First && (f.r == 4 || f.r == 8 || f.r == 16) &&
         M % (f.r * cvec<double>::VC) == 0 && sub.steps.size() >= 3 && !pair8_at(sub, 1, true);
}

// The pieces of a cut row whose pieces' plan is sub (cut_first_from_row),
// each transformed: their first pass reads the row as the cut would
// (first_pass_of_pieces), so the cut's trip through the far caches carries
// the first pass's arithmetic.  Then step 1 of each piece goes from the
// piece to a work area, the steps after it run between the two work areas,
// and the last writes the piece:
// the same kernels on the same values as row_c2c on a cut piece, so the
// same results to the bit.  Measured against the cut, processes alternated
// (20th percentile of calls, ms): one core, rfft of 10^6 reals 4.09-4.97 ->
// 3.50-4.42, of 3 * 2^18 reals 3.15-4.17 -> 2.80-3.48, c2c of 500000 points
// 3.68-3.80 -> 3.22-3.38; eight threads, rfft of 10^6 reals 0.85-1.12 ->
// 0.75-0.93, c2c of 500000 points 0.89-0.97 -> 0.77-0.85.
template <typename Exec>
void cut_first_pass_to_pieces(const double* z, double* w, int m, int R,
                              const RowPlan<double>& sub, bool inverse, Exec& exec) {
  const int M = m / R;
  auto piece = [w, M](int g) { return w + 2 * static_cast<ptrdiff_t>(g) * M; };
  switch (sub.steps[0].r) {
    case 16: first_pass_of_pieces<16>(z, m, R, inverse, piece, exec); break;
    case 8: first_pass_of_pieces<8>(z, m, R, inverse, piece, exec); break;
    default: first_pass_of_pieces<4>(z, m, R, inverse, piece, exec); break;
  }
  const size_t len = cut_work_len(M), S = sub.steps.size();
  const bool own = piece_as_work(sub, 2, 1);
  exec(R, [&](int64_t lo, int64_t hi) {
    double* a = thread_area<double, CutWork>(2 * len);
    auto serial = [](int64_t units, auto&& fn) { fn(0, units); };
    for (int64_t g = lo; g < hi; ++g) {
      double* p = piece(static_cast<int>(g));
      // Step 1 reads s1, where step 0 would have put its output; the steps
      // after it go between a and p where they can (piece_as_work).
      run_steps<double>(p, p, M, sub, inverse, 1.0, a, p, nullptr, 1, 2, serial);
      run_steps<double>(p, p, M, sub, inverse, 1.0, a, own ? p : a + len, nullptr, 2, S, serial);
    }
  });
}

// Columns of the pieces in each block of merge_first_pass_to_pieces (one
// column vector), and blocks a unit.
constexpr int kMergeCols = 2;
constexpr int kMergeBlocks = 8;
// The most pieces whose points of a block it merges at a time (a plan
// pads its areas for kMaxPadSegments pieces at most).
constexpr int kMergeGroup = kMaxPadSegments;

// The merge of an inverse real row (bins X) and the 16-point first pass of
// its R pieces in one sweep (their plan sub, their layout pad in w).  A
// block takes kMergeCols columns of the pieces and their mirror block (the
// columns Nt-c1 .. Nt-c0-1 of Nt, for c0 .. c1-1): the first pass reads each
// block from 16 runs of the packed row, one in each sixteenth, and the 16
// runs of the one
// are merged together with those of the other (merge_runs: run u of the
// block pairs with run 15-u of the mirror block).  Against a merge cut into
// the pieces and their own first pass, the same operations on every point,
// so the same results to the bit.  Measured against them, calls alternated in
// one process (best ms): irfft of 2^20 double points one core 5.14-5.36 ->
// 4.77-4.90, eight threads 0.73-0.74 -> 0.61-0.62.
// Nested pieces (nested_pieces) take it as their parts, P = rR pieces of the
// row (first_pass_places).  Where P passes kMergeGroup, a block's columns
// go in groups of G of their points (G even, a divisor of P), each column
// alone: points g0 .. g0+G-1 of a column (those of pieces g0 ..) pair with
// points P-g0-G .. P-g0-1 of its mirror column, a group of the mirror
// block.  The vectors of bins still start one past an even point, so the
// same bits as whole runs.
template <typename Exec>
void merge_first_pass_to_pieces(const double* X, double* w, int m, int R,
                                const RowPlan<double>& sub, const RowPad& pad,
                                const SplitTw<double>& st, Exec& exec) {
  using T = double;
  first_pass_places(w, m, R, sub, pad, [&](int P, const auto& place) {
    const int Nt = m / P / 16;
    const int blocks = Nt / 2 / kMergeCols;
    // The groups: even (their runs start at even points) and whole.  P is
    // even where it passes kMergeGroup (r R, r of 4, 6 or 8).
    int G = P;
    if (P > kMergeGroup)
      for (G = kMergeGroup; G > 2 && (P % G != 0 || G % 2 != 0);) --G;
    // A run's columns: one after the other (whole runs), or each with its
    // spare point.
    const int S = G == P ? P : G + 1;
    const auto im = cvec<double>::imask(true);
    // A block reads 32 runs of bins, each of kMergeCols columns of the P
    // points: blocks past L1 but within a quarter of L2 (96 and 128 parts:
    // real rows of 3 * 2^18 and 2^20 points) ask for the next block's runs
    // while they merge, as first_pass_of_pieces does.  Calls alternated in
    // one process (median of the ratios of neighbouring calls): 2-3 %
    // faster on one core and on eight threads; 256 parts (2^21) ran 1.5 %
    // slower, 25 to 64 level.  The same operations: the same bits.
    const size_t block_bytes = 32 * sizeof(std::complex<T>) * kMergeCols * static_cast<size_t>(P);
    const bool ahead =
        block_bytes > 65536 && 4 * block_bytes <= static_cast<size_t>(l2_cache_bytes());
    exec((blocks + kMergeBlocks - 1) / kMergeBlocks, [&](int64_t lo, int64_t hi) {
      // The 16 runs of the block and of its mirror block, each with a spare
      // point.
      constexpr int kRun = 2 * (kMergeCols * (kMergeGroup + 1));
      alignas(64) T buf[32 * kRun];
      const T* own[16];
      const T* mir[16];
      for (int u = 0; u < 16; ++u) {
        own[u] = buf + u * kRun;
        mir[u] = buf + (16 + u) * kRun;
      }
      const SplitTab<T> tab(st);
      // Points g0 .. g0+cnt-1 of a block's columns from c0 + c in its
      // sixteenth u to run u of its side's buffer (at point `at`), their
      // mirrors to run 15-u of the other side's (at point `mat`).
      auto merge = [&](int c0, int c, int g0, int cnt, int u, T* side, int at, T* other,
                       int mat) {
        merge_runs(X, m, st, tab, (c0 + c + u * Nt) * P + g0, cnt, side + u * kRun + 2 * at,
                   other + (15 - u) * kRun + 2 * mat);
      };
      T* const ob = buf;
      T* const mb = buf + 16 * kRun;
      const int b1 = static_cast<int>(std::min<int64_t>(hi * kMergeBlocks, blocks));
      for (int b = static_cast<int>(lo) * kMergeBlocks; b < b1; ++b) {
        const int c0 = b * kMergeCols, mc0 = Nt - c0 - kMergeCols;
        const bool next = ahead && b + 1 < b1;
        const int n0 = c0 + kMergeCols, mn0 = Nt - n0 - kMergeCols;
        for (int g0 = 0; g0 < P; g0 += G) {
          const int mg0 = P - g0 - G;
          for (int u = 0; u < 8; ++u) {
            // The next block's bins of this group and run.
            if (next)
              for (int c : {n0, mn0})
                for (int col = 0; col < kMergeCols; ++col) {
                  const ptrdiff_t k = static_cast<ptrdiff_t>(c + col + u * Nt) * P + g0;
                  prefetch_read(X + 2 * (k - 1), sizeof(std::complex<T>) * (G + 2));
                  prefetch_read(X + 2 * (m - k - G - 1), sizeof(std::complex<T>) * (G + 2));
                }
            if (G == P) {
              merge(c0, 0, 0, kMergeCols * P, u, ob, 0, mb, 0);
              merge(mc0, 0, 0, kMergeCols * P, u, mb, 0, ob, 0);
              continue;
            }
            for (int c = 0; c < kMergeCols; ++c) {
              const int mc = kMergeCols - 1 - c;  // its mirror column
              merge(c0, c, g0, G, u, ob, c * S, mb, mc * S);
              merge(mc0, c, mg0, G, u, mb, c * S, ob, mc * S);
            }
          }
          for (int g = 0; g < G; ++g) {
            first_of_piece<16>(own, 2 * g, S, c0, place(g0 + g), im, true);
            first_of_piece<16>(mir, 2 * g, S, mc0, place(mg0 + g), im, true);
          }
        }
      }
    });
  });
}

// Whether a piece's steps after its first pass are a radix-4 pass at L4
// and a blocked radix-8 pair at 4 L4 that ends the piece in one group
// (pieces of 4096: 16, 4, 8, 8), which quad_pair8_piece runs in place.
// quad_steps: whether the steps 1 to 3 of st are those.
inline bool quad_steps(int M, const std::vector<RowStep>& st) {
  return st.size() >= 4 && st[1].kind == RowStep::Single && st[1].r == 4 &&
         st[1].Ls % pair8_block_cols<double>() == 0 && pair8_at<double>(st, 2, true) &&
         st[2].Ls == 4 * st[1].Ls && 64 * st[2].Ls == M;
}
inline bool quad_pair8_ok(int M, const std::vector<RowStep>& st) {
  return st.size() == 4 && quad_steps(M, st);
}

// Whether a piece's plan (M points) is that of its r parts (16, 4, 8, 8 on
// M/r points, quad_pair8_ok) and an r-point step at M/r that ends it (a
// radix-4 or radix-8 pass, or 2 x 3 fused; piece_radices): the parts are
// the pieces of a row in r R pieces, so their first pass reads the row as
// any pieces' does (first_pass_to_pieces, merge_first_pass_to_pieces),
// each part runs in place in L2, and the last step over the piece, one
// group, runs in place too (transform_pieces).  The same kernels on the
// same values as the plan's sweeps on the piece: the same bits.
inline bool nested_pieces(int M, const std::vector<RowStep>& sub) {
  if (sub.size() != 5) return false;
  const RowStep& e = sub[4];
  const bool single = e.kind == RowStep::Single && (e.r == 4 || e.r == 8);
  const bool six = e.kind == RowStep::Fused && e.r == 2 && e.r2 == 3;
  if (!single && !six) return false;
  const int r = e.radix(), Q = M / r;
  return r * e.Ls == M && first16_ok<double>(Q) && quad_steps(Q, sub);
}

// Those steps on the piece p (M points) in place, a run of columns of the
// radix-4 pass at a time: its 64 groups go into a buffer in L1, in the
// order the pair reads them, and the pair's four blocks that read that run
// (one for each output of the radix-4 butterflies) write their lines.  A
// unit reads and writes only the points whose place modulo L4 falls in its
// columns, and reads all of them first.  Against the two sweeps through
// the work area (the pair's input crossed L2 twice), the same operations
// on every point: the same bits.  One core, processes alternated (20th
// percentile ms): rfft of 2^16 reals 0.1225-0.1244 -> 0.1144-0.1164, irfft
// 0.1301-0.1318 -> 0.1266-0.1303, c2c of 2^15 points 0.1031-0.1049 ->
// 0.0966-0.0988; eight threads, rfft of 2^16 reals 0.122-0.125 ->
// 0.116-0.119.
// next: the part after this one, whose lines are asked for into L1 while
// this one runs (transform_pieces); without, the loop is the one it was.
template <bool Ahead>
void quad_pair8_run(double* p, int M, const RowPlan<double>& sub, bool inverse,
                    const double* next) {
  using V = cvec<double>;
  constexpr int W = tw_vals<double>(), BW = pair8_block_cols<double>(), kGroups = 64;
  const int L4 = sub.steps[1].Ls, L = 4 * L4;
  const double* t4 = sub.tab.data() + sub.steps[1].off;
  const double* ta = sub.tab.data() + sub.steps[2].off;
  const double* tb = sub.tab.data() + sub.steps[3].off;
  const auto im = V::imask(inverse);
  const Butterfly<double, 4> bf4{im, false};
  const Butterfly<double, 8> bf8{im, inverse};
  const ptrdiff_t nt4 = 2 * static_cast<ptrdiff_t>(M / 4);
  // Output q of group k of the radix-4 pass, column c0 + c, at point
  // (4 k + q) BW + c.
  alignas(64) double buf[2 * kGroups * 4 * BW];
  alignas(64) double mid[2 * 64 * BW];
  LinesAhead ahead;
  if constexpr (Ahead) {
    ahead.add(reinterpret_cast<const char*>(next), 2 * sizeof(double) * static_cast<size_t>(M));
    ahead.spread(L4 / BW * kGroups);
  }
  for (int c0 = 0; c0 < L4; c0 += BW) {
    for (int k = 0; k < kGroups; ++k) {
      if constexpr (Ahead) ahead.step<_MM_HINT_T0>();
      for (int h = 0; h < 2; ++h) {
        const int j = c0 + h * V::VC;
        single_vec<double, 4, false>(p + 2 * (k * L4 + j), nt4, t4 + (j / V::VC) * 3 * W,
                                     buf + 2 * (k * 4 * BW + h * V::VC), 2 * BW, 1.0, bf4);
      }
    }
    // Run u of the pair's block j0 = q L4 + c0 is group u + 8i of the
    // radix-4 pass at its input i.
    for (int q = 0; q < 4; ++q)
      pair8_block<double, false>(buf + 2 * q * BW, 2 * 4 * BW, 2 * 32 * BW, L, q * L4 + c0, ta,
                                 tb, p + 2 * (q * L4 + c0), 1.0, bf8, mid);
  }
}
inline void quad_pair8_piece(double* p, int M, const RowPlan<double>& sub, bool inverse,
                             const double* next = nullptr) {
  if (next)
    quad_pair8_run<true>(p, M, sub, inverse, next);
  else
    quad_pair8_run<false>(p, M, sub, inverse, nullptr);
}

// Transforms the R pieces in w in place, each whole in L2, from their
// first pass on (first_pass_to_pieces or merge_first_pass_to_pieces wrote
// it into them), piece g from w + 2 * pad.at(g * M).
// Each part of nested pieces asks for the next part's lines (the next
// piece's first) while it runs: the first pass has left them in the far
// caches, and the radix-4 pass reads a part in 256 strided runs that the
// hardware does not fetch ahead.  With the first pass's blocks fetched
// ahead too (first_pass_of_pieces), one core, calls alternated in one
// process (median of 14 rounds, new/old) on a quiet host: rfft of 2^20
// reals 0.96-0.98, 524288 level; on a loaded one (times 1.5-2x): rfft of
// 524288 reals 0.89-0.92, 786432 0.90-0.92, 2^20 0.87-0.91, 2^21 0.94-0.98,
// irfft of 2^20 0.93-0.97, c2c of 2^19 points 0.93-0.96, 2^20 0.89-0.99;
// rows of 2^17 and 2^18 reals level; eight threads level to 0.95.
template <typename Exec>
void transform_pieces(double* w, int m, int R, const RowPlan<double>& sub, bool inverse,
                      Exec& exec, const RowPad& pad) {
  const int M = m / R;
  const bool nested = nested_pieces(M, sub.steps);
  const bool quad = quad_pair8_ok(M, sub.steps);
  exec(R, [&](int64_t lo, int64_t hi) {
    double* a = quad || nested ? nullptr : thread_area<double, PieceWork>(row_work_vals<double>(M));
    auto serial = [](int64_t units, auto&& fn) { fn(0, units); };
    for (int64_t g = lo; g < hi; ++g) {
      double* p = w + 2 * pad.at(g * M);
      if (nested) {
        const int r = sub.steps[4].radix(), Q = M / r;
        for (int c = 0; c < r; ++c) {
          const double* next = c + 1 < r ? p + 2 * static_cast<ptrdiff_t>(c + 1) * Q
                               : g + 1 < hi ? w + 2 * pad.at((g + 1) * M)
                                            : nullptr;
          quad_pair8_piece(p + 2 * static_cast<ptrdiff_t>(c) * Q, Q, sub, inverse, next);
        }
        // The last step, one group, in place: step 3's result is where the
        // sweeps put it (s0), and the plan has no shifted step for s1.
        run_steps<double>(p, p, M, sub, inverse, 1.0, p, p, nullptr, 4, 5, serial);
        continue;
      }
      if (quad) {
        quad_pair8_piece(p, M, sub, inverse);
        continue;
      }
      // The piece stands in for the work area s1 that the first pass wrote.
      run_steps<double>(p, p, M, sub, inverse, 1.0, a, p, nullptr, 1, sub.steps.size(), serial);
    }
  });
}
template <typename Exec>
void transform_pieces(double* w, int m, const RowPlan<double>& pl, bool inverse, Exec& exec,
                      const RowPad& pad) {
  const int R = last_radix(pl);
  transform_pieces(w, m, R, piece_plan(m / R, inverse), inverse, exec, pad);
}
template <typename Exec>
void transform_pieces(double* w, int m, const RowPlan<double>& pl, bool inverse, Exec& exec) {
  transform_pieces(w, m, pl, inverse, exec, pl.pad);
}

// The merge of an inverse real row cut into its pieces: the packed row Z of
// m points goes to the pieces as cut_to_pieces would put it.  A block takes
// `cols` columns of the pieces (points k0 .. k0+cnt-1, k0 = c0*R) and their
// mirror block (points m-k0-cnt ..), merged together (merge_runs).
template <typename Exec>
void merge_cut_to_pieces(const double* X, double* w, int m, int R, const SplitTw<double>& st,
                         Exec& exec) {
  using T = double;
  const int M = m / R;
  // Whole blocks up to the middle column M/2 (M is a multiple of 4: blocks
  // of an even number of columns), of at most 512 points.
  int cols = kCutCols;
  while (cols > 2 && ((M / 2) % cols != 0 || cols * R > 512)) cols /= 2;
  const int cnt = cols * R;
  auto put = [&](const T* src, int c0) {
    for (int g = 0; g < R; ++g) {
      T* d = w + 2 * (static_cast<ptrdiff_t>(g) * M + c0);
      for (int c = 0; c < cols; ++c)
        _mm_storeu_pd(d + 2 * c, _mm_loadu_pd(src + 2 * (c * R + g)));
    }
  };
  exec(M / 2 / cols, [&](int64_t lo, int64_t hi) {
    alignas(64) T buf[4 * 512 + 2];
    T* L = buf;                // points k0 .. k0+cnt (one spare)
    T* H = L + 2 * (cnt + 1);  // points m-k0-cnt .. m-k0-1
    const SplitTab<T> tab(st);
    for (int64_t b = lo; b < hi; ++b) {
      const int c0 = static_cast<int>(b) * cols;
      merge_runs(X, m, st, tab, c0 * R, cnt, L, H);
      put(L, c0);
      put(H, M - c0 - cols);
    }
  });
}

// Whether a row of m points in pieces (plan pl, the pieces' plan `pieces`)
// is cut into them: cut rows (plain layout) whose pieces are not nested;
// nested ones go as the pieces of the other rows.
inline bool cut_into_pieces(const RowPlan<double>& pl, int m, const RowPlan<double>& pieces) {
  return cut_rows(pl, m) && !nested_pieces(m / last_radix(pl), pieces.steps);
}

// The row z of m points into its pieces in w, each transformed; pieces
// taken from the row lie in w in the layout pad (the plan's, or plain), cut
// pieces plain.
template <typename Exec>
void row_to_pieces(const double* z, double* w, int m, const RowPlan<double>& pl, bool inverse,
                   Exec& exec, const RowPad& pad) {
  const int R = last_radix(pl), M = m / R;
  const RowPlan<double>& pieces = piece_plan(M, inverse);
  if (cut_into_pieces(pl, m, pieces)) {
    const RowPlan<double>& sub = row_plan<double>(M, inverse);
    if (cut_first_from_row(M, sub)) {
      cut_first_pass_to_pieces(z, w, m, R, sub, inverse, exec);
      return;
    }
    cut_to_pieces(z, w, m, R, exec);
    transform_cut_pieces(w, m, R, inverse, exec);
    return;
  }
  first_pass_to_pieces(z, w, m, R, pieces, inverse, exec, pad, first_pass_stage());
  transform_pieces(w, m, R, pieces, inverse, exec, pad);
}

// The bins X of an inverse real row merged into its pieces in w, each
// transformed.
template <typename Exec>
void merge_to_pieces(const double* X, double* w, int m, const RowPlan<double>& pl,
                     const SplitTw<double>& st, Exec& exec) {
  const int R = last_radix(pl);
  const RowPlan<double>& pieces = piece_plan(m / R, true);
  if (cut_into_pieces(pl, m, pieces)) {
    merge_cut_to_pieces(X, w, m, R, st, exec);
    transform_cut_pieces(w, m, R, true, exec);
    return;
  }
  merge_first_pass_to_pieces(X, w, m, R, pieces, pl.pad, st, exec);
  transform_pieces(w, m, R, pieces, true, exec, pl.pad);
}

// A row in pieces that ends with the plan's last step (the complex rows and
// the inverse real rows): fill(w) puts the pieces' transforms into the work
// area that step reads, then the step writes y (times scale).
template <typename Fill, typename Exec>
void run_in_pieces(Fill&& fill, double* y, int m, const RowPlan<double>& pl, bool inverse,
                   double scale, double* s0, double* s1, Exec& exec) {
  const size_t S = pl.steps.size();
  fill((S - 1) % 2 ? s1 : s0);
  run_steps<double>(nullptr, y, m, pl, inverse, scale, s0, s1, nullptr, S - 1, S, exec);
}

}  // namespace orvane::cpu_engine
