// Long rows in pieces that stay in L2.  A row of m = R*M points, R the radix
// of its plan's last step, is cut into R rows of M points (piece g holds the
// points g, g+R, g+2R, ...), each piece is transformed whole in L2 by the
// M-point plan, and the plan's last step combines them.  The plan's earlier
// sweeps compute the same R transforms of M points, in the layout the last
// step reads, but each of them crosses the whole row through the far
// caches: a row of 2^19 double points makes three such trips for them, here
// one (the cut) and the pieces' own read and write.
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
  const RowStep& s = pl.steps.back();
  return s.kind == RowStep::Fused ? s.r * s.r2 : s.r;
}

// Columns of a cut block: each piece gets runs of whole cache lines.
constexpr int kCutCols = 32;

// Points of a piece at most: a piece and the two work areas of its plan
// (256 KiB each for double) stay in the 2 MiB L2 beside the cut's streams.
constexpr int kMaxPiece = 16384;

// Whether a row of m points with plan pl runs in pieces: double rows whose
// plan pads its work areas (2^19 points and more: a power of two whose
// segments are the pieces, so the pieces split into whole cut blocks) and
// whose pieces fit kMaxPiece.  Float rows of these lengths are half the
// bytes and stay ahead of other libraries with the plain sweeps; the code
// below is for double rows alone (callers test std::is_same_v<T, double>).
template <typename T>
bool decimated_rows(const RowPlan<T>& pl, int m) {
  return std::is_same_v<T, double> && pl.pad.P != 0 && m / last_radix(pl) <= kMaxPiece;
}

// Writes the tile t (kCutCols columns of R points, column c at t + 2*c*R)
// into the pieces: point g of column c to piece g at column c0 + c, in the
// layout pad (piece g from pad.at(g*M)); with streaming stores when `stream`
// (the runs are whole lines, read again only once every piece is cut).
inline void put_tile(const double* t, double* w, int R, int M, const RowPad& pad, int c0,
                     bool stream) {
  // Work areas off a 32-byte boundary (as tests pass them) take plain stores.
  const bool nt = stream && reinterpret_cast<uintptr_t>(w) % 32 == 0;
  auto put = [nt](double* d, __m256d v) {
    if (nt)
      _mm256_stream_pd(d, v);
    else
      _mm256_storeu_pd(d, v);
  };
  for (int g = 0; g < R; g += 2) {
    double* d0 = w + 2 * pad.at(static_cast<int64_t>(g) * M + c0);
    double* d1 = w + 2 * pad.at(static_cast<int64_t>(g + 1) * M + c0);
    for (int c = 0; c < kCutCols; c += 2) {
      const __m256d a = _mm256_loadu_pd(t + 2 * (static_cast<ptrdiff_t>(c) * R + g));
      const __m256d b = _mm256_loadu_pd(t + 2 * (static_cast<ptrdiff_t>(c + 1) * R + g));
      put(d0 + 2 * c, _mm256_permute2f128_pd(a, b, 0x20));
      put(d1 + 2 * c, _mm256_permute2f128_pd(a, b, 0x31));
    }
  }
}

// Cuts the row z of m complex points into the pieces in w, with plain
// stores: the pieces stay in the last-level cache for their transforms.
// Measured against streaming stores, calls alternated in one process (best
// and first-quartile ms): real double rows of 2^20 points one core
// 5.29-5.33 -> 5.17-5.21, 5.41-5.51 -> 5.28-5.34, eight threads 0.72 ->
// 0.70; complex double rows of 2^19 one core level, eight threads 0.71 ->
// 0.68.  The merge of the inverse real rows (merge_cut_row) streams: plain
// stores there measured 6-9 % slower on one core.
template <typename Exec>
void cut_row(const double* z, double* w, int m, const RowPlan<double>& pl, Exec& exec) {
  const int R = last_radix(pl), M = m / R;
  exec(M / kCutCols, [&](int64_t lo, int64_t hi) {
    for (int64_t b = lo; b < hi; ++b) {
      const int c0 = static_cast<int>(b) * kCutCols;
      put_tile(z + 2 * static_cast<ptrdiff_t>(c0) * R, w, R, M, pl.pad, c0, false);
    }
  });
}

// The merge of an inverse real row (bins X of a row of 2m reals) cut into
// the pieces: the packed row Z of m points, Z_k from bins k and m-k, goes to
// the pieces as cut_row would put it.  Block b takes the columns [c0, c0 +
// kCutCols) (points k0 + i, k0 = c0*R) and their mirror block (points m -
// k0 - cnt + i): every vector of bins pairs a point of the one with a point
// of the other.  The bins are grouped as irfft_merge groups them (vectors
// from one past a multiple of VC, the scalar form from split_kvec on), so
// the packed row is the one irfft_merge writes, to the bit.
template <typename Exec>
void merge_cut_row(const double* X, double* w, int m, const RowPlan<double>& pl,
                   const SplitTw<double>& st, Exec& exec) {
  using T = double;
  using V = cvec<T>;
  const int R = last_radix(pl), M = m / R, cnt = kCutCols * R;
  const int kvec = split_kvec<T>(m), mid = m / 2;
  exec(M / 2 / kCutCols, [&](int64_t lo, int64_t hi) {
    // The block's points (R <= kMaxPadSegments: the plan pads its areas).
    alignas(64) T buf[4 * kCutCols * kMaxPadSegments + 4];
    T* L = buf;                // points k0 .. k0+cnt (one spare)
    T* H = L + 2 * (cnt + 1);  // points m-k0-cnt .. m-k0-1
    const SplitTab<T> tab(st);
    for (int64_t b = lo; b < hi; ++b) {
      const int c0 = static_cast<int>(b) * kCutCols, k0 = c0 * R, j0 = m - k0 - cnt;
      auto vec = [&](int k, V& zk, V& zm) {
        merge_lanes(V::load(X + 2 * k), V::load(X + 2 * (m - k - 1)).rev(), split_w(tab, k), zk,
                    zm);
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
      put_tile(L, w, R, M, pl.pad, c0, true);
      put_tile(H, w, R, M, pl.pad, M - c0 - kCutCols, true);
    }
    _mm_sfence();
  });
}

// The work areas of the pieces' plan (thread_area): apart from the engine's
// scratch, whose areas hold the pieces.
struct PieceWork;

// Transforms the R pieces in w in place, each whole in L2.
template <typename Exec>
void transform_pieces(double* w, int m, const RowPlan<double>& pl, bool inverse, Exec& exec) {
  const int R = last_radix(pl), M = m / R;
  const RowPlan<double>& sub = row_plan<double>(M, inverse);
  exec(R, [&](int64_t lo, int64_t hi) {
    const size_t vals = row_work_vals<double>(M);
    double* a = thread_area<double, PieceWork>(2 * vals);
    for (int64_t g = lo; g < hi; ++g) {
      double* p = w + 2 * pl.pad.at(g * M);
      row_c2c<double>(p, p, M, sub, inverse, 1.0, a, a + vals);
    }
  });
}

// A row in pieces that ends with the plan's last step (the complex rows and
// the inverse real rows): cut(w) cuts the row into the work area that step
// reads, the pieces are transformed, then the step writes y (times scale).
template <typename Cut, typename Exec>
void run_in_pieces(Cut&& cut, double* y, int m, const RowPlan<double>& pl, bool inverse,
                   double scale, double* s0, double* s1, Exec& exec) {
  const size_t S = pl.steps.size();
  double* w = (S - 1) % 2 ? s1 : s0;
  cut(w);
  transform_pieces(w, m, pl, inverse, exec);
  run_steps<double>(nullptr, y, m, pl, inverse, scale, s0, s1, nullptr, S - 1, S, exec);
}

}  // namespace orvane::cpu_engine
