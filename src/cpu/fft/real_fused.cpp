// Fused split and merge sweeps of the real row route (see real_fused.h).
//
// The last step of the m-point complex FFT has one group: column j (of Ls)
// gives the bins k = j + p*Ls, p < R.  The split pairs bin k with m-k, which
// for j >= 1 is column Ls-j, p' = R-1-p, and for j = 0 column 0, p' = R-p.  A
// block takes a run of columns of the lower half and their mirror columns,
// runs the step's butterflies for their column vectors into two small
// buffers and splits every pair that has its lower bin there.  The
// first pass of the inverse (radix R0, column j reading j + u*Nt) pairs the
// same way, with Nt for Ls: a block merges its columns and their mirrors into
// the buffers and runs the first-pass butterflies from there.
#include "cpu/fft/real_fused.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/cache_geometry.h"
#include "cpu/fft/real.h"
#include "cpu/fft/once_cache.h"
#include "cpu/fft/row_decimated.h"
#include "cpu/fft/row_passes.h"
#include "cpu/fft/row_sweeps.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/split_kernels.h"

namespace orvane::cpu_engine {

namespace {

// Each of a block's two buffers: the R rows of its columns stay in L1 beside
// the step's input and output streams.
constexpr size_t kSideBytes = 16384;

// The split of a row in pieces (row_decimated.h) takes wider blocks, in L2:
// its output runs, R = 32 of them at each side a page or more apart, then go
// out 126 columns at a time instead of 30.  Measured on real double rows of
// 2^20 points, calls alternated in one process (best ms): one core 5.51-5.88
// against 5.09-5.50 (128 KiB: 5.43-5.46), eight threads 0.80 against 0.76.
// Rows of 2^17 to 2^21 not in pieces ran 4-16 % slower with 64 KiB.  Its
// blocks claim no output ahead (SplitSink::claim): the 64 runs of the next
// block only compete with this block's; without, one core 4.99-5.35 against
// 4.72-5.03, eight threads 0.77-0.78 against 0.73-0.76.  (Rows cut into
// their pieces claim: rfft_row_fused.)
constexpr size_t kPieceSideBytes = 65536;
struct WideSides;  // their buffers (thread_area)

// Rows whose last step has 16 points or fewer (real double rows of 2^16 to
// 2^19 points, in 8 or 16 pieces, and those cut in 16) keep the usual
// blocks.  Wide blocks against the usual ones, calls
// alternated in one process, one core (median ms of 25): real double rows
// of 2^18 0.91 against 0.86, 2^19 1.77 against 1.68, 3 * 2^18 4.48 against
// 4.42; rows of 10^6 (25 pieces) 7.2 against 8.9, 2^20 and 2^21 (32
// pieces) 6.7 and 16.8 against 8.0 and 20.1.
// Rows in pieces of kMaxPiece points (real double rows of 2^21 points, 32
// pieces, and of 1638400, 25) take wider blocks still: runs of 510 and 652
// columns.  Every bin gets the same operations in any block.  Processes
// alternated (20th percentile of calls, ms): one core, real double rows of
// 2^21 points 10.65-12.18 with 64 KiB, 9.30-10.57 with 128, 8.12-8.55 with
// 256, 8.35-8.76 with 512; rows of 1638400 (25 pieces) 8.12-8.35 -> 7.88-7.95;
// eight threads, 2^21 1.58-1.81 -> 1.52-1.83.  Rows of 2^20 and 10^6 (pieces
// of 16384 and 20000) ran 1-3 % slower with 256 KiB.
constexpr size_t kLongPieceSideBytes = 262144;

// Column vectors the blocks of pieces of kMaxPiece points fetch ahead
// (FusedLast).
constexpr int kLongPieceAhead = 16;

// in_y: the pieces lie in the output (pieces_in_output).
inline size_t piece_side(const RowStep& last, int M, bool in_y) {
  if (last.radix() <= 16) return kSideBytes;
  return M >= kMaxPiece && !in_y ? kLongPieceSideBytes : kPieceSideBytes;
}

// Columns of a block (a multiple of VC): R rows of the block's columns and
// `extra` vectors more fit a buffer of `side` bytes.
template <typename T>
int block_cols(int R, int extra, size_t side = kSideBytes) {
  constexpr int VC = cvec<T>::VC;
  const int cols = static_cast<int>(side / (2 * sizeof(T) * static_cast<size_t>(R)));
  return std::max(VC, (cols / VC - extra) * VC);
}

// ---- split ------------------------------------------------------------------

template <typename T>
struct SplitSink {
  T* y;  // the bins, interleaved
  int m;
  int kvec;  // bins from here to m/2 take the scalar form (as rfft_split does)
  const SplitTw<T>* st;
  const std::complex<double>* tw;
  bool nt;
  // Whether a block claims the output lines of the next one (rows whose
  // output nobody claimed ahead and that is not streamed past the caches).
  bool claim;
  // Claims, in row p of the step, the bins of the columns [a, a+B-1] (none
  // past Ls/2) and of their mirrors, as split_blocks writes them: stores
  // into lines not yet owned wait for them one by one at the end of a full
  // store buffer, while the claims overlap the next block's butterflies.
  void claim_next(int a, int B, int Ls, int p) const {
    const int b = std::min(a + B - 1, Ls / 2);
    if (!claim || b < a) return;
    const size_t bytes = 2 * sizeof(T) * static_cast<size_t>(b - a + 1);
    for (int k0 : {a + p * Ls, Ls - b + 1 + p * Ls}) {
      prefetch_write(y + 2 * static_cast<ptrdiff_t>(k0), bytes);
      prefetch_write(y + 2 * (static_cast<ptrdiff_t>(m) - k0 - (b - a)), bytes);
    }
  }
};

// The c pairs of a run shorter than a vector, gathered for the vector form:
// values pk[2l] and mirror values pn[-2l], l < c.
template <typename T>
void gather_pairs(const T* pk, const T* pn, int c, T* a, T* b) {
  for (int l = 0; l < 2 * c; l += 2) {
    a[l] = pk[l];
    a[l + 1] = pk[l + 1];
    b[l] = pn[-l];
    b[l + 1] = pn[-l + 1];
  }
}

// Splits the pairs of bins k0+i (none above m/2), i < cnt: Z_(k0+i) at
// zk + 2i, Z_(m-k0-i) at zn - 2i.  A run shorter than a vector goes through
// the vector form on a gathered copy, so each bin below kvec gets the vector
// form's operations wherever it falls.
template <typename T>
void split_run(const SplitSink<T>& o, int k0, int cnt, const T* zk, const T* zn) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const int nv = std::max(0, std::min(o.kvec - k0, cnt));
  int i = 0;
  // The sink's fields as locals: read through the sink, each would be loaded
  // again after every vector store (SplitTab), 3-9 % of a real row of 8192
  // or 16384 points in the caches.
  const SplitTab<T> tab(*o.st);
  T* const y = o.y;
  const int m = o.m;
  const bool nt = o.nt;
  i = nv / VC * VC;
  split_vectors(zk, zn, y, m, tab, k0, i, nt);
  if (i < nv) {
    alignas(32) T a[2 * VC] = {}, b[2 * VC] = {}, ra[2 * VC], rb[2 * VC];
    const int c = nv - i;
    gather_pairs(zk + 2 * i, zn - 2 * i, c, a, b);
    V yk, yn;
    split_lanes(V::load(a), V::load(b), split_w(tab, k0 + i), yk, yn);
    yk.store(ra);
    yn.store(rb);
    for (int l = 0; l < 2 * c; l += 2) {
      T* dk = y + 2 * static_cast<ptrdiff_t>(k0 + i) + l;
      T* dn = y + 2 * static_cast<ptrdiff_t>(m - k0 - i) - l;
      dk[0] = ra[l];
      dk[1] = ra[l + 1];
      dn[0] = rb[l];
      dn[1] = rb[l + 1];
    }
    i = nv;
  }
  auto* yc = reinterpret_cast<std::complex<T>*>(y);
  for (; i < cnt; ++i) {
    const int k = k0 + i;
    split_pair(zk + 2 * i, zn - 2 * i, static_cast<T>(o.tw[k].real()),
               static_cast<T>(o.tw[k].imag()), yc[k], yc[m - k]);
  }
}

// Blocks [blo, bhi) of the fused last sweep.  vec(jv, out, os2) runs the
// last step on column vector jv, its output p (p < R) to out + p*os2.
//
// Block t splits, in rows p below R/2, the bins of the columns [a, b] =
// [1 + tB, (t+1)B] and of their mirror columns one up, [Ls-b+1, Ls-a+1]
// (column Ls being column 0 of row p+1): runs of whole vectors that start
// one past a vector, as rfft_split groups its bins.  It needs the column
// vectors over [a-1, b] and [Ls-b, Ls-a+1]; the first of the one and the
// last of the other are the previous block's, carried over.
template <typename T, typename Vec>
void split_blocks(const SplitSink<T>& o, int Ls, int R, const Vec& vec, int64_t blo,
                  int64_t bhi, size_t side) {
  constexpr int VC = cvec<T>::VC;
  // Buffers wider than the stack's (kPieceSideBytes) come from the thread.
  alignas(64) T sides[2 * kSideBytes / sizeof(T)];
  T* const lb = side > kSideBytes ? thread_area<T, WideSides>(2 * side / sizeof(T)) : sides;
  T* const hb = lb + side / sizeof(T);
  alignas(32) T lc[32 * 2 * VC], hc[32 * 2 * VC];  // carried vectors (R <= 32)
  const int B = block_cols<T>(R, 1, side);
  const int half = Ls / 2;
  for (int64_t t = blo; t < bhi; ++t) {
    const int a = 1 + static_cast<int>(t) * B;
    const int b = std::min(a + B - 1, half);
    const int lv0 = (a - 1) / VC, lv1 = b / VC, hv0 = (Ls - b) / VC, hv1 = (Ls - a + 1) / VC;
    const int LW = (lv1 - lv0 + 1) * VC, HW = (hv1 - hv0 + 1) * VC;
    auto L = [&](int j, int p) { return lb + 2 * (p * LW + j - lv0 * VC); };
    auto H = [&](int j, int p) { return hb + 2 * (p * HW + j - hv0 * VC); };
    const bool carried = t > blo;
    int v = lv0;
    if (carried) {
      for (int p = 0; p < R; ++p) std::copy(lc + 2 * VC * p, lc + 2 * VC * (p + 1), L(v * VC, p));
      ++v;
    }
    for (; v <= lv1; ++v) vec(v, L(v * VC, 0), 2 * static_cast<ptrdiff_t>(LW));
    int vend = hv1;
    if (t == 0) {
      // Column Ls of row p is column 0 of row p+1.
      for (int p = 0; p + 1 < R; ++p) std::copy(L(0, p + 1), L(0, p + 1) + 2 * VC, H(Ls, p));
      --vend;
    } else if (carried) {
      for (int p = 0; p < R; ++p)
        std::copy(hc + 2 * VC * p, hc + 2 * VC * (p + 1), H(hv1 * VC, p));
      --vend;
    }
    for (v = hv0; v <= vend; ++v) vec(v, H(v * VC, 0), 2 * static_cast<ptrdiff_t>(HW));
    for (int p = 0; p < R; ++p) {
      std::copy(L(lv1 * VC, p), L(lv1 * VC, p) + 2 * VC, lc + 2 * VC * p);
      std::copy(H(hv0 * VC, p), H(hv0 * VC, p) + 2 * VC, hc + 2 * VC * p);
    }
    if (t == 0) {
      auto* yc = reinterpret_cast<std::complex<T>*>(o.y);
      split_edges(L(0, 0), yc[0], yc[o.m]);
    }
    // Rows below R/2 hold the lower bin of every pair (with R even, m/2 is
    // column Ls of row R/2-1); with R odd the middle row holds it for the
    // columns up to Ls/2.
    const int n = b - a + 1;
    const int next_a = t + 1 < bhi ? a + B : half + 1;  // past Ls/2: nothing to claim
    for (int p = 0; p < R / 2; ++p) {
      o.claim_next(next_a, B, Ls, p);
      split_run(o, a + p * Ls, n, L(a, p), H(Ls - a, R - 1 - p));
      split_run(o, Ls - b + 1 + p * Ls, n, H(Ls - b + 1, p), L(b - 1, R - 1 - p));
    }
    if (R % 2 == 1) {
      o.claim_next(next_a, B, Ls, R / 2);
      split_run(o, a + R / 2 * Ls, n, L(a, R / 2), H(Ls - a, R / 2));
    }
  }
}

// The last step of the forward plan as a column-vector kernel (src in the
// plan's layout pad).
template <typename T, int R>
struct SingleLast {
  const T* src;
  const T* tab;
  ptrdiff_t nt2;
  Butterfly<T, R> bf;
  RowPad pad;
  void operator()(int64_t jv, T* out, ptrdiff_t os2) const {
    single_vec<T, R, false>(src + 2 * pad.at(cvec<T>::VC * jv), nt2,
                            tab + jv * (R - 1) * tw_vals<T>(), out, os2, T(1), bf);
  }
};

// The last step as a radix-8 pass (double) with derived powers
// (powers8_vec).
struct PowersLast8 {
  const double* src;
  const double* pw;
  ptrdiff_t nt2;
  Butterfly<double, 8> bf;
  RowPad pad;
  void operator()(int64_t jv, double* out, ptrdiff_t os2) const {
    powers8_vec<false>(src + 2 * pad.at(cvec<double>::VC * jv), nt2, pw + jv * tw_vals<double>(),
                       out, os2, 1.0, bf);
  }
};

// ahead > 0: each even column vector first fetches into L1 the lines of
// the vector `ahead` further on (two vectors a line), for the blocks of
// pieces of kMaxPiece points, whose buffers fill L2 and leave the hardware
// little room to run ahead on the step's RA*RB streams.  One core, calls of
// both builds alternated in one process (median of 16 rounds): rfft of
// 2^21 reals 3.5-4.3 % faster with 12 or 16 vectors ahead, 1638400 reals
// level; rows in smaller pieces gained nothing (2^20 reals) or lost up to
// 4 % (2^19 and 3 * 2^18).
template <typename T, int RA, int RB, bool DER>
struct FusedLast {
  const T* src;
  const T* tab;
  ptrdiff_t q2, s2;
  Butterfly<T, RA> bfa;
  Butterfly<T, RB> bfb;
  RowPad pad;
  int ahead = 0;
  void operator()(int64_t jv, T* out, ptrdiff_t os2) const {
    if (ahead > 0 && jv % 2 == 0) {
      // Addresses only (a prefetch never faults): past the last vector they
      // fall in the next row or the area's slack.
      const auto p = reinterpret_cast<uintptr_t>(src) +
                     sizeof(T) * 2 * static_cast<uintptr_t>(pad.at(cvec<T>::VC * (jv + ahead)));
      for (int a = 0; a < RB; ++a)
        for (int b = 0; b < RA; ++b)
          _mm_prefetch(reinterpret_cast<const char*>(p + sizeof(T) * (a * s2 + b * q2)),
                       _MM_HINT_T0);
    }
    alignas(32) T loc[DER ? fused_tw_per_col<RA, RB, DER>() * tw_loc_vals<T>() : 1];
    fused_vec<T, RA, RB, false, DER>(src + 2 * pad.at(cvec<T>::VC * jv), q2, s2,
                                     fused_tw<T, RA, RB, DER>(tab, jv, loc), tab, out, os2, bfa,
                                     bfb, T(1));
  }
};

// The last step as a radix-8 pass with derived powers and the split in
// registers, without the blocks' buffers: unit u takes the column vectors
// (j, j+1) and (Ls-j-1, Ls-j), j = 2u + 1, through the step; in row p < 4
// the first pairs with row 7-p of the second reversed and the second with
// row 7-p of the first.  The split's stores are then the step's only
// writes.  Column Ls/2 is in both vectors of the last unit and gets the
// same bits twice; column 0 pairs within itself, and the bins from kvec
// (m/2 - 1 and m/2) take the scalar form: both after unit 0, whose columns
// hold them.  Every bin gets the operations it gets in split_blocks.
// Requires m = 8 Ls, Ls a multiple of 4 and plain stores (real double rows
// of 2^16 to 2^19 points).  Against the blocks,
// one core, processes alternated (20th percentile ms): rfft of 2^16 reals
// 0.125-0.127 -> 0.122-0.123, of 2^17 reals 0.328-0.335 -> 0.297-0.312,
// batches of 4 rows of 2^16 reals 0.80-0.82 -> 0.71-0.77; eight threads,
// 2^17 reals 0.119-0.134 -> 0.110-0.125.  z may be the output itself
// (pieces_in_output): a unit loads all its points before it stores a bin.
bool split_regs8_ok(const SplitSink<double>& o, int Ls) {
  return !o.nt && Ls % 4 == 0 && o.m == 8 * Ls && o.kvec == o.m / 2 - 1;
}

// The split twiddles of split_regs8's units in the order a unit reads them
// (bins j + p Ls, then jm + p Ls, p < 4), each bin's as the blocks have it
// (split_w, which derives those of long rows, on vectors from odd bins), so
// the bins get the same bits either way.  One stream through a table
// instead of eight, Ls bins apart (a multiple of 64 KiB), whose lines fell
// in the L1 and L2 sets of the pieces' own lines and pushed them out.  One
// core, calls alternated in one process (median of 15 rounds, new/old):
// rfft of 2^16 reals 0.93, of 2^17 0.93.
inline const double* regs8_split_tab(const SplitTw<double>& st, int m) {
  using Tab = std::vector<double, ScratchAlloc<double>>;
  static OnceCache<int, Tab> cache;
  return cache.get(m, [&] {
    const int Ls = m / 8;
    const SplitTab<double> tab(st);
    // Bin b's twiddle as the blocks' vectors, which start on odd bins, have it.
    auto bin_tw = [&](int b, double* d) {
      const SplitW<double> w = split_w(tab, b % 2 ? b : b - 1);
      alignas(32) double c[4], sn[4];
      w.c.store(c);
      w.s.store(sn);
      const int l = b % 2 ? 0 : 2;
      d[0] = c[l];
      d[1] = sn[l];
    };
    Tab t(static_cast<size_t>(Ls / 4) * 32);
    for (int u = 0; u < Ls / 4; ++u) {
      const int j = 2 * u + 1, jm = Ls - j - 1;
      for (int p = 0; p < 8; ++p) {
        const int k = (p < 4 ? j : jm) + (p % 4) * Ls;
        for (int l = 0; l < 2; ++l) bin_tw(k + l, t.data() + (u * 8 + p) * 4 + 2 * l);
      }
    }
    return t;
  }).data();
}

template <typename Exec>
void split_regs8(const double* z, const double* pw, const RowPad& pad, int Ls,
                 const SplitSink<double>& o, Exec& exec) {
  using V = cvec<double>;
  const int m = o.m;
  const ptrdiff_t nt2 = 2 * pad.at(m / 8);
  const Butterfly<double, 8> bf{V::imask(false), false};
  const double* const ut = regs8_split_tab(*o.st, m);
  // The unit takes its sizes and pointers by value: read through the
  // references of a [&] capture, each is loaded again after every store.
  exec(Ls / 4, [=, &o](int64_t lo, int64_t hi) {
    double* const y = o.y;
    // Bins k, k+1 from zk and the reversed zn, their twiddles at w.
    auto pair = [&](V zk, V zn, int k, const double* w) {
      V yk, yn;
      SplitW<double> sw;
      V::dup_cs(w, sw.c.v, sw.s.v);
      split_lanes(zk, zn.rev(), sw, yk, yn);
      yk.store(y + 2 * static_cast<ptrdiff_t>(k));
      yn.rev().store(y + 2 * static_cast<ptrdiff_t>(m - k - 1));
    };
    alignas(32) double tail[4];  // Z of bins m/2 - 1 and m/2 + 1 (unit 0)
    for (int64_t u = lo; u < hi; ++u) {
      const int j = 2 * static_cast<int>(u) + 1, jm = Ls - j - 1;
      V a[8], b[8];
      powers8_bfly(z + 2 * pad.at(j), nt2, pw + 2 * j, bf, a);
      powers8_bfly(z + 2 * pad.at(jm), nt2, pw + 2 * jm, bf, b);
      const double* w = ut + u * 32;
      for (int p = 0; p < 4; ++p) {
        pair(a[p], b[7 - p], j + p * Ls, w + 4 * p);
        pair(b[p], a[7 - p], jm + p * Ls, w + 16 + 4 * p);
      }
      if (u == 0) {
        _mm_store_pd(tail, _mm256_extractf128_pd(b[3].v, 1));
        _mm_store_pd(tail + 2, _mm256_castpd256_pd128(a[4].v));
      }
    }
    if (lo > 0) return;
    // Column 0 (with column 1 beside it, unused): bins p Ls, p < 8.
    V c[8];
    powers8_bfly(z, nt2, pw, bf, c);
    alignas(32) double col[8][4];
    for (int p = 0; p < 8; ++p) c[p].store(col[p]);
    auto* yc = reinterpret_cast<std::complex<double>*>(y);
    split_edges(col[0], yc[0], yc[m]);
    for (int p = 1; p <= 4; ++p) split_run(o, p * Ls, 1, col[p], col[8 - p]);
    split_run(o, m / 2 - 1, 1, tail, tail + 2);
  });
}

// Whether a real row in pieces keeps them in its output instead of a work
// area: where the last step splits in registers (split_regs8), each unit
// reads the pieces' points at exactly the places its bins go, so the step
// runs in place.  The pieces lie plain there (the output has no room for the
// pads), and only an output on 32 bytes takes them (the pieces' vector
// stores would cross lines half the time otherwise).  Kept to pieces of
// 8192 points and more (rows of 2^17 to 2^19 reals; those of 2^19 in 8
// pieces of 32768, cached_row_radices), where the work area's megabytes
// less in the caches outweigh the pads; one core,
// processes alternated (20th percentile ms): rfft of 2^17 reals
// 0.289-0.305 -> 0.281-0.293, eight threads 0.115-0.136 -> 0.098-0.118;
// calls alternated in one process (median of 9-13 rounds, new/old), 2^18
// reals 0.83-0.91 on one core, 0.68 on eight threads.  Pieces of 4096 ran
// 2-3 % slower plain: 2^16
// reals 0.121-0.122 -> 0.124-0.126.  And to a call's only row
// (RowRun::alone): a batch's outputs come cold, and four rows of 2^17 reals
// ran 8 % slower with their pieces there.
// Where the work area would not fit L2 beside the output (L2 of 512 KiB),
// pieces of 4096 go there too: one core, processes alternated (20th
// percentile ms), rfft of 2^16 reals 0.161-0.166 -> 0.159-0.161 (a busier
// host: 0.163-0.173 -> 0.161-0.169).
// Where the last step splits in blocks (split_blocks), the pieces go to the
// output as well: a block runs the step on all its column vectors before it
// stores a bin, and its bins lie on those columns and on the one it carries
// over from the block before, which that block read.  So long as one run
// takes the blocks in order: a run that began mid-way would read the vector
// it carries over afresh, after the block before had stored bins there.
// Hence only where with_sweeps gives the sweep one run (sweeps_in_one_run:
// the calling thread, nothing fetched beside it).  Its blocks keep to
// 64 KiB buffers (kPieceSideBytes) whatever the pieces: the step reads the
// pieces' lines back where it stores them, and wider blocks no longer paid.
// Same operations: the same bits.  One core, calls alternated in one
// process (median of the ratios of neighbouring calls, new/old): rfft of
// 2^21 reals 0.95, 2^20 0.92, 10^6 0.84, 3 * 2^18 0.90, 1638400 0.96-0.97.
bool pieces_in_output(const RowPlan<double>& pl, const SplitSink<double>& o, int Ls,
                      const RowRun& how) {
  if (!how.alone || o.nt || reinterpret_cast<uintptr_t>(o.y) % 32 != 0) return false;
  if (pl.powers_off != RowPlan<double>::kNoShift && split_regs8_ok(o, Ls)) {
    const long l2 = l2_cache_bytes();
    const bool small_l2 = l2 > 0 && 32 * static_cast<long>(o.m) > l2;  // y and the area
    return Ls >= 8192 || (Ls >= 4096 && small_l2);
  }
  return sweeps_in_one_run(how);
}

// The last step fused with the split, in blocks with buffers of `side`
// bytes, from z in the layout pad.
template <typename T, typename Exec>
void split_sweep(const RowPlan<T>& pl, const T* z, int m, const SplitSink<T>& o, Exec& exec,
                 size_t side, const RowPad& pad) {
  const RowStep& st = pl.steps.back();
  const T* tab = pl.tab.data() + st.off;
  const auto im = cvec<T>::imask(false);
  const int Ls = st.Ls;
  auto go = [&](int R, const auto& vec) {
    const int B = block_cols<T>(R, 1, side);
    exec((Ls / 2 + B - 1) / B, [&](int64_t lo, int64_t hi) {
      split_blocks(o, Ls, R, vec, lo, hi, side);
      if (o.nt) _mm_sfence();
    });
  };
  auto single = [&](auto bf) {
    constexpr int R = decltype(bf)::radix;
    go(R, SingleLast<T, R>{z, tab, 2 * pad.at(m / R), bf, pad});
  };
  auto fused = [&](auto bfa, auto bfb) {
    constexpr int RA = decltype(bfa)::radix, RB = decltype(bfb)::radix;
    const ptrdiff_t q2 = 2 * pad.at(m / RA);
    const ptrdiff_t s2 = 2 * pad.at(m / (RA * RB));
    const int ahead = side == kLongPieceSideBytes ? kLongPieceAhead : 0;
    if (st.derived)
      go(RA * RB, FusedLast<T, RA, RB, true>{z, tab, q2, s2, bfa, bfb, pad, ahead});
    else
      go(RA * RB, FusedLast<T, RA, RB, false>{z, tab, q2, s2, bfa, bfb, pad, ahead});
  };
  if (st.kind == RowStep::Fused) {
    if (st.r == 8)
      fused(Butterfly<T, 8>{im, false}, Butterfly<T, 8>{im, false});
    else if (st.r2 == 8)
      fused(Butterfly<T, 4>{im, false}, Butterfly<T, 8>{im, false});
    else if (st.r == 4)
      fused(Butterfly<T, 4>{im, false}, Butterfly<T, 4>{im, false});
    else if (st.r == 5)
      fused(Butterfly<T, 5>{im, false}, Butterfly<T, 5>{im, false});
    else if (st.r == 3)
      fused(Butterfly<T, 3>{im, false}, Butterfly<T, 3>{im, false});
    else if (st.r2 == 3)
      fused(Butterfly<T, 2>{im, false}, Butterfly<T, 3>{im, false});
    else if (st.r2 == 5)
      fused(Butterfly<T, 2>{im, false}, Butterfly<T, 5>{im, false});
    else
      fused(Butterfly<T, 2>{im, false}, Butterfly<T, 7>{im, false});
    return;
  }
  if constexpr (std::is_same_v<T, double>) {
    if (pl.powers_off != RowPlan<T>::kNoShift) {
      if (split_regs8_ok(o, Ls)) {
        split_regs8(z, pl.tab.data() + pl.powers_off, pad, Ls, o, exec);
        return;
      }
      go(8, PowersLast8{z, pl.tab.data() + pl.powers_off, 2 * pad.at(m / 8),
                        Butterfly<T, 8>{im, false}, pad});
      return;
    }
  }
  switch (st.r) {
    case 2: single(Butterfly<T, 2>{im, false}); break;
    case 3: single(Butterfly<T, 3>{im, false}); break;
    case 4: single(Butterfly<T, 4>{im, false}); break;
    case 8: single(Butterfly<T, 8>{im, false}); break;
    case 5: single(Butterfly<T, 5>{im, false}); break;
    default: single(Butterfly<T, 7>{im, false}); break;
  }
}

// ---- merge ------------------------------------------------------------------

template <typename T>
struct MergeSource {
  const T* X;  // the bins, interleaved
  int m;
  int kvec;  // as in SplitSink
  const SplitTw<T>* st;
};

// Merges the pairs of bins k0+i (none above m/2), i < cnt: Z_(k0+i) to
// zk + 2i, Z_(m-k0-i) to zm - 2i; short runs as in split_run.
template <typename T>
void merge_run(const MergeSource<T>& s, int k0, int cnt, T* zk, T* zm) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const int nv = std::max(0, std::min(s.kvec - k0, cnt));
  int i = 0;
  // The source's fields as locals, for the stores' sake (SplitTab).
  const SplitTab<T> tab(*s.st);
  const T* const X = s.X;
  const int m = s.m;
  for (; i + VC <= nv; i += VC) {
    V a, b;
    merge_lanes(V::load(X + 2 * (k0 + i)), V::load(X + 2 * (m - k0 - i - VC + 1)).rev(),
                split_w(tab, k0 + i), a, b);
    a.store(zk + 2 * i);
    b.rev().store(zm - 2 * (i + VC - 1));
  }
  if (i < nv) {
    alignas(32) T a[2 * VC] = {}, b[2 * VC] = {}, ra[2 * VC], rb[2 * VC];
    const int c = nv - i;
    gather_pairs(X + 2 * (k0 + i), X + 2 * (m - k0 - i), c, a, b);
    V za, zb;
    merge_lanes(V::load(a), V::load(b), split_w(tab, k0 + i), za, zb);
    za.store(ra);
    zb.store(rb);
    for (int l = 0; l < 2 * c; l += 2) {
      zk[2 * i + l] = ra[l];
      zk[2 * i + l + 1] = ra[l + 1];
      zm[-2 * i - l] = rb[l];
      zm[-2 * i - l + 1] = rb[l + 1];
    }
    i = nv;
  }
  for (; i < cnt; ++i) {
    const int k = k0 + i;
    T w[2];
    split_w1(*s.st, k, w);
    merge_pair(X + 2 * k, X + 2 * (m - k), w, zk + 2 * i, zm - 2 * i);
  }
}

// Blocks [blo, bhi) of the fused first sweep of radix R0 (Nt = m/R0 columns,
// at least two vectors): block t runs the first pass on the column vectors
// [v0, v1) of the lower half and their mirrors [Nv-v1, Nv-v0) into dst.  It
// merges, in rows u below R0/2, the columns [c0+1, c1] and [Nt-c1+1-VC,
// Nt-c0] (column Nt being column 0 of row u+1): runs of whole vectors that
// start one past a vector, as irfft_merge groups its bins.  Column c0 of
// rows below R0/2 is the previous block's last column, carried over.
template <typename T, int R0>
void merge_blocks(const MergeSource<T>& s, T* dst, const RowPad& pad, int64_t blo, int64_t bhi) {
  constexpr int VC = cvec<T>::VC;
  alignas(64) T lb[kSideBytes / sizeof(T)];
  alignas(64) T hb[kSideBytes / sizeof(T)];
  T lc[R0];  // column c0 of the rows below R0/2
  const auto im = cvec<T>::imask(true);
  const int Nt = s.m / R0, Nv = Nt / VC, NL = (Nv + 1) / 2;
  const int BV = block_cols<T>(R0, 2) / VC;
  for (int64_t t = blo; t < bhi; ++t) {
    const int v0 = static_cast<int>(t) * BV, v1 = std::min(v0 + BV, NL);
    const int c0 = v0 * VC, c1 = v1 * VC;
    const int W = c1 - c0 + 2 * VC;  // row stride of both buffers
    // L: columns [c0, c1+VC), H: [Nt-c1-VC, Nt-c0].
    auto L = [&](int j, int u) { return lb + 2 * (u * W + j - c0); };
    auto H = [&](int j, int u) { return hb + 2 * (u * W + j - (Nt - c1 - VC)); };
    if (c0 > 0 && t > blo) {
      for (int u = 0; u < R0 / 2; ++u) std::copy(lc + 2 * u, lc + 2 * u + 2, L(c0, u));
    } else if (c0 > 0) {
      for (int u = 0; u < R0 / 2; ++u)
        merge_run(s, c0 + u * Nt, 1, L(c0, u), H(Nt - c0, R0 - 1 - u));
    }
    const int n = c1 - c0;
    for (int u = 0; u < R0 / 2; ++u) {
      merge_run(s, c0 + 1 + u * Nt, n, L(c0 + 1, u), H(Nt - c0 - 1, R0 - 1 - u));
      merge_run(s, Nt - c1 + 1 - VC + u * Nt, n + VC, H(Nt - c1 + 1 - VC, u),
                L(c1 + VC - 1, R0 - 1 - u));
      std::copy(L(c1, u), L(c1, u) + 2, lc + 2 * u);
    }
    if (c0 == 0) {
      merge_edges(s.X, s.X + 2 * s.m, L(0, 0));
      // Column Nt of row u is column 0 of row u+1 (the pair of m/2 with
      // itself keeps its second result, as in irfft_merge).
      for (int u = 1; u < R0 / 2; ++u) std::copy(H(Nt, u - 1), H(Nt, u - 1) + 2, L(0, u));
    }
    const ptrdiff_t s2 = 2 * static_cast<ptrdiff_t>(W);
    auto out = [&](int v) { return dst + 2 * pad.shift(static_cast<int64_t>(R0) * VC * v); };
    for (int v = v0; v < v1; ++v) first_vec<T, R0>(L(v * VC, 0), s2, out(v), v * VC, im, true);
    for (int v = std::max(NL, Nv - v1); v < Nv - v0; ++v)
      first_vec<T, R0>(H(v * VC, 0), s2, out(v), v * VC, im, true);
  }
}

template <typename T, typename Exec>
void merge_sweep(int R0, const MergeSource<T>& s, T* dst, const RowPad& pad, Exec& exec) {
  constexpr int VC = cvec<T>::VC;
  const int NL = (s.m / R0 / VC + 1) / 2;
  const int BV = block_cols<T>(R0, 2) / VC;
  const int64_t units = (NL + BV - 1) / BV;
  if (R0 == 16)
    exec(units, [&](int64_t lo, int64_t hi) { merge_blocks<T, 16>(s, dst, pad, lo, hi); });
  else if (R0 == 8)
    exec(units, [&](int64_t lo, int64_t hi) { merge_blocks<T, 8>(s, dst, pad, lo, hi); });
  else
    exec(units, [&](int64_t lo, int64_t hi) { merge_blocks<T, 4>(s, dst, pad, lo, hi); });
}

}  // namespace

template <typename T>
bool rfft_fused_ok(const RowPlan<T>& pl) {
  return pl.steps.size() >= 2;
}

template <typename T>
bool irfft_fused_ok(const RowPlan<T>& pl, int m) {
  // The merge rides on a first pass of 4, 8 or 16 points.
  const int r = pl.steps[0].r;
  const int Nt = m / r;
  return pl.steps.size() >= 2 && r <= 16 && Nt % cvec<T>::VC == 0 && Nt >= 2 * cvec<T>::VC;
}

template <typename T>
void rfft_row_fused(const T* x, std::complex<T>* y, int m, const RowPlan<T>& pl,
                    const std::complex<double>* tw, const SplitTw<T>& st, const RowRun& how,
                    bool nt, T* s0, T* s1) {
  const size_t S = pl.steps.size();
  // Rows in pieces split in blocks that claim nothing ahead (piece_side),
  // but for rows cut into their pieces (cut_rows): the cut has left the
  // pieces, not the output, in the caches, and the claims overlap the
  // step's waits for its reads (pieces a multiple of 4 KiB apart miss L1
  // more).  Calls alternated, one core (median ms of 8-10 rounds): rfft of
  // 3 * 2^18 reals 3.23-4.30 (median 3.77) -> 3.30-3.74 (3.43), 10^6 reals
  // 5.38-7.73 (5.83) -> 4.93-7.85 (5.27), 1638400 reals 11.5-13.3 ->
  // 10.2-13.4; rows of 2^18 reals, in 16 pieces taken from the row, ran
  // 3-5 % slower with claims.
  const bool pieces = decimated_rows(pl, m);
  const bool claim_pieces = pieces && cut_rows(pl, m);
  const SplitSink<T> o{reinterpret_cast<T*>(y), m, split_kvec<T>(m), &st, tw, nt,
                       !nt && how.claim == nullptr && (!pieces || claim_pieces)};
  const RowStep& last = pl.steps[S - 1];
  if constexpr (std::is_same_v<T, double>) {
    if (pieces) {
      // In pieces (row_decimated.h), then the split sweep (piece_side); a
      // lone row may keep its pieces in its output (pieces_in_output).
      const bool in_y = pieces_in_output(pl, o, last.Ls, how);
      T* const w = in_y ? o.y : s0;
      const RowPad pad = in_y ? RowPad{} : pl.pad;
      with_sweeps<T>(how, m, 3, [&](auto&& exec) {
        row_to_pieces(x, w, m, pl, false, exec, pad);
        split_sweep(pl, w, m, o, exec, piece_side(last, m / last.radix(), in_y), pad);
      });
      return;
    }
  }
  const T* plain = output_as_work(s0, s1, reinterpret_cast<T*>(y), x, m, pl, how);
  with_sweeps<T>(how, m, static_cast<int>(S), [&](auto&& exec) {
    const T* z = run_steps<T>(x, nullptr, m, pl, false, T(1), s0, s1, plain, 0, S - 1, exec);
    split_sweep(pl, z, m, o, exec, kSideBytes, pl.pad);
  });
}

template <typename T>
void irfft_row_fused(const std::complex<T>* X, T* y, int m, const RowPlan<T>& pl,
                     const SplitTw<T>& st, T scale, const RowRun& how, T* s0, T* s1) {
  const size_t S = pl.steps.size();
  if constexpr (std::is_same_v<T, double>) {
    if (decimated_rows(pl, m)) {
      // The merge into the pieces (row_decimated.h), then the last step.
      with_sweeps<T>(how, m, 3, [&](auto&& exec) {
        run_in_pieces(
            [&](double* w) { merge_to_pieces(reinterpret_cast<const T*>(X), w, m, pl, st, exec); },
            y, m, pl, true, scale, s0, s1, exec);
      });
      return;
    }
  }
  const MergeSource<T> src{reinterpret_cast<const T*>(X), m, split_kvec<T>(m), &st};
  const T* plain = output_as_work(s0, s1, y, X, m, pl, how);
  with_sweeps<T>(how, m, static_cast<int>(S), [&](auto&& exec) {
    merge_sweep(pl.steps[0].r, src, s1, work_pad<T>(pl, s1, plain), exec);
    run_steps<T>(nullptr, y, m, pl, true, scale, s0, s1, plain, 1, S, exec);
  });
}

template bool rfft_fused_ok<float>(const RowPlan<float>&);
template bool rfft_fused_ok<double>(const RowPlan<double>&);
template bool irfft_fused_ok<float>(const RowPlan<float>&, int);
template bool irfft_fused_ok<double>(const RowPlan<double>&, int);
template void rfft_row_fused<float>(const float*, std::complex<float>*, int,
                                    const RowPlan<float>&, const std::complex<double>*,
                                    const SplitTw<float>&, const RowRun&, bool, float*, float*);
template void rfft_row_fused<double>(const double*, std::complex<double>*, int,
                                     const RowPlan<double>&, const std::complex<double>*,
                                     const SplitTw<double>&, const RowRun&, bool, double*,
                                     double*);
template void irfft_row_fused<float>(const std::complex<float>*, float*, int,
                                     const RowPlan<float>&, const SplitTw<float>&, float,
                                     const RowRun&, float*, float*);
template void irfft_row_fused<double>(const std::complex<double>*, double*, int,
                                      const RowPlan<double>&, const SplitTw<double>&, double,
                                      const RowRun&, double*, double*);

}  // namespace orvane::cpu_engine
