// The sweeps of a row transform and the ways they run (all at once, beside a
// fetch of a later row, or shared out over the pool).  Shared by the complex
// row engine and the real transforms, which replace the first or the last
// sweep with one of their own.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>
#include <type_traits>
#include <vector>

#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/row_passes.h"
#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

// Runs per sweep of a row that fetches and claims in pieces.  Rows of 4 KiB
// and more under 8 KiB took a piece of a whole sweep at a time, up to 63
// lines asked at once, and stalled as the rows of 2-4 KiB did in one go;
// runs of about 1 KiB of the row measured, processes alternated: rows of
// 1000 points (8000 bytes, two sweeps, 4 runs) one core 8.8-10.4 -> 6.4-6.8
// ms (c2c f32 4194 rows), real rows of 1000 double 8.8 -> 6.3-6.5 and
// 7.8-8.0 -> 6.6-6.8 back, eight threads 10-20 %; rows of 960 (7680 bytes,
// four sweeps, 2 runs) 5 %, of 640 (5120 bytes, three sweeps, 2 runs) level
// to 3 %; rows of 4 KiB (two sweeps, 2 runs) one core: real rows of 512
// double 7.6-8.9 -> 5.6-7.3 ms both ways, c2c f32 512 5.4-6.0 -> 5.2-5.5,
// eight threads level to 10 % faster.
inline int sweep_runs(size_t row_bytes, int sweeps) {
  if (row_bytes >= 8192) return 4;
  if (row_bytes < 4096 || sweeps < 1) return 1;
  const size_t per = static_cast<size_t>(sweeps) * 1024;
  return static_cast<int>(std::min<size_t>(4, (row_bytes + per - 1) / per));
}

// Calls body(exec) where exec(units, fn) runs fn(lo, hi) over [0, units) the
// way `how` asks; a row of n complex points makes `sweeps` calls of exec.
// Fetch: a row fetches a later row's input and claims the next row's output
// beside its sweeps, so that the requests overlap arithmetic instead of
// stalling the core on a full queue of misses between rows.  Rows of 8 KiB
// and more are cut into a few runs per sweep with a piece of both before
// each, rows of 4 KiB and more into runs of about 1 KiB of the row
// (sweep_runs); rows of 2 to 4 KiB take a piece before each sweep (cutting
// their sweeps costs more than it saves); shorter ones ask for both in one
// go, and so do rows under 4 KiB that have no output to claim (it is
// streamed).
// Measured on batches, one core and eight: rows of 2 and 4 KiB that claim,
// in one go, 5-15 % slower (64 lines and more asked at once); rows of 1 KiB
// in pieces 8 % slower, and rows of 2 KiB that only fetch 12-15 % slower.
// Whether with_sweeps gives each sweep of `how` one run over all its units,
// in order: a row on the calling thread with nothing to fetch or claim
// beside it.  (A sweep that works in place across its units relies on it.)
inline bool sweeps_in_one_run(const RowRun& how) {
  return how.kind != RowRun::Pooled && !how.ahead && !how.claim;
}

template <typename T, typename Body>
void with_sweeps(const RowRun& how, int n, int sweeps, Body&& body) {
  if (how.kind == RowRun::Pooled) {
    const int64_t want = how.jobs > 0 ? how.jobs : std::max(1, n / 16384);
    body([&](int64_t units, auto&& fn) { run_units(units, want, fn); });
    return;
  }
  if (sweeps_in_one_run(how)) {
    body([](int64_t units, auto&& fn) { fn(0, units); });
    return;
  }
  const char* next = static_cast<const char*>(how.ahead);
  const char* claim = static_cast<const char*>(how.claim);
  const size_t row_bytes = 2 * static_cast<size_t>(n) * sizeof(T);
  if (row_bytes < (claim ? 2048u : 4096u)) {
    if (next) prefetch_read(next, how.ahead_bytes, how.near);
    if (claim) prefetch_write(claim, how.claim_bytes);
    body([](int64_t units, auto&& fn) { fn(0, units); });
    return;
  }
  const int runs = sweep_runs(row_bytes, sweeps);
  const int total = sweeps * runs;
  int done = 0;
  body([&](int64_t units, auto&& fn) {
    for (int k = 0; k < runs; ++k, ++done) {
      if (next) {
        const size_t lo = piece_start(how.ahead_bytes, done, total);
        prefetch_read(next + lo, piece_start(how.ahead_bytes, done + 1, total) - lo, how.near);
      }
      if (claim) {
        const size_t lo = piece_start(how.claim_bytes, done, total);
        prefetch_write(claim + lo, piece_start(how.claim_bytes, done + 1, total) - lo);
      }
      fn(units * k / runs, units * (k + 1) / runs);
    }
  });
}

// The layout of work area s: the plan's, or plain for the output standing in
// (output_as_work).
template <typename T>
RowPad work_pad(const RowPlan<T>& pl, const T* s, const T* plain) {
  return s == plain ? RowPad{} : pl.pad;
}

// The work areas of a row of n complex points whose output y (room for 2n
// values of T at least; null: none) may serve as one of them.  y takes the
// place of the area that the last sweep reads from the other (s0 or s1 by
// the parity of the plan's steps) and is laid out plain (it has no room for
// the pads).  Returns that area, or null when y is not used: an output that
// is the input, does not start on a cache line (its sweeps would split
// vectors across lines), or belongs to a row shared out over the pool.
// Taken by rows of 8 MiB and more, whose sweeps then go over three such rows
// instead of four: single rows on one core, calls alternated in one process,
// mean time rfft f64 2^20 -15-20 %, irfft f64 2^20 -13-18 %, c2c f64 2^19
// and 2^20 -8-24 %; rows of 4 MiB gained nothing, pooled rows neither.
template <typename T>
const T* output_as_work(T*& s0, T*& s1, T* y, const void* x, int n, const RowPlan<T>& pl,
                        const RowRun& how) {
  constexpr uint64_t kMinRowBytes = uint64_t(8) << 20;
  if (!y || static_cast<const void*>(y) == x || how.kind == RowRun::Pooled ||
      2 * static_cast<uint64_t>(n) * sizeof(T) < kMinRowBytes ||
      reinterpret_cast<uintptr_t>(y) % 64 != 0)
    return nullptr;
  (pl.steps.size() % 2 ? s1 : s0) = y;
  return y;
}

// A 16- or 32-point step of a long row writes the R runs of each column
// vector Ls points apart.  A page or more apart they all fall in one set of
// the L1 cache (on huge pages, of L2 too), which holds fewer lines than R,
// and a line is evicted before the next column vectors fill the rest of it.
// Such a step stages its results: it writes the R runs of a block of its
// columns into an aligned buffer (a RowPad with a negative pad maps run q of
// the block to row q of the buffer) and copies each run out whole, with
// aligned stores also where the output does not start on a 32-byte boundary
// (a numpy array's rows start 16 bytes past a line).  Same results to the
// bit.  Measured on rows of 2^17 to 2^21 points, one core: middle steps c2c
// float 2^17 10 % faster, double 2^17 and 2^18 3-7 %, the rest 1-3 %
// (eight threads level to 4 %); last steps into outputs 16 bytes past a line
// 4-15 %.  Last steps into outputs on a line, the engine's own arrays on huge
// pages, processes alternated: the 32-point step of a double row of 2^19
// alone 2.8-3.0 -> 1.7-1.9 ms; whole rows one core c2c double 2^20 16.7-17.6
// -> 13.3-13.4 ms, 2^19 6.7-7.1 -> 5.4-6.0, float 2^20 7.2-7.7 -> 5.6-5.8,
// irfft double 2^20 7.3-7.6 -> 6.0-6.7, float 3.6 -> 2.8-3.4; eight threads
// c2c double 2^20 2.35-2.44 -> 2.00-2.07, irfft 1.10-1.21 -> 0.96-1.03; rows
// of 2^17 level.  (The map needs runs of a power-of-two length Ls = n / R.)
template <typename T>
bool staged_runs(int n, int Ls) {
  return n >= (1 << 17) && (Ls & (Ls - 1)) == 0 && size_t(Ls) * 2 * sizeof(T) >= 4096;
}

// Copies `count` values of T from src to dst (each of any alignment),
// storing whole vectors on 32-byte boundaries.  Inline: through memcpy
// (tile::copy_block), a call per run of 1-2 KiB, the staged steps ran 4-10 %
// slower.
template <typename T>
inline void copy_run(const T* src, T* dst, size_t count) {
  constexpr size_t VT = 32 / sizeof(T);
  size_t head = ((32 - reinterpret_cast<uintptr_t>(dst) % 32) % 32) / sizeof(T);
  if (head > count) head = count;
  for (size_t i = 0; i < head; ++i) dst[i] = src[i];
  size_t i = head;
  for (; i + VT <= count; i += VT)
    _mm256_store_si256(reinterpret_cast<__m256i*>(dst + i),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  for (; i < count; ++i) dst[i] = src[i];
}

// The staging of a last step's output (staged_output): the buffer, the map
// of a block of columns into it, and the copy of the block's runs to y.
template <typename T>
struct StagedRuns {
  static constexpr int VC = cvec<T>::VC;
  static constexpr size_t kBufBytes = 32 << 10;
  T* buf = nullptr;  // the thread's buffer (not on the stack of every step)
  T* y;
  int R, Ls, W = 0;  // W: columns of a block
  RowPad map;
  StagedRuns(T* y_, int R_, int Ls_) : y(y_), R(R_), Ls(Ls_) {
    alignas(64) static thread_local T tbuf[kBufBytes / sizeof(T)];
    buf = tbuf;
    W = std::max<int>(VC, static_cast<int>(kBufBytes / (2 * sizeof(T)) / R) / VC * VC);
    while ((1 << map.sh) < Ls) ++map.sh;
    map.P = W - Ls;
  }
  // The end of the block of column vectors that starts at c.
  int64_t block_end(int64_t c, int64_t hi) const { return std::min<int64_t>(hi, c + W / VC); }
  // Where the step writes the block at c: run q of the block at row q of buf.
  T* target(int64_t c) const { return buf - 2 * c * VC; }
  void copy_out(int64_t c, int64_t ce) const {
    const size_t vals = 2 * static_cast<size_t>(ce - c) * VC;
    for (int q = 0; q < R; ++q)
      copy_run(buf + 2 * static_cast<size_t>(q) * W,
               y + 2 * (static_cast<size_t>(q) * Ls + c * VC), vals);
  }
};

// A staged 16- or 32-point step (staged_runs): each block of column vectors
// writes its runs into a buffer that goes out whole.
template <typename T, typename Exec>
void run_staged(const RowStep& st, const T* src, T* dst, int n, const RowPlan<T>& pl,
                typename cvec<T>::mask_t im, bool inverse, T sc, const RowPad& pin,
                const RowPad& po, Exec& exec) {
  const int Ls = st.Ls;
  const T* ta = pl.tab.data() + st.off;
  const int RR = st.radix();
  const int64_t per = Ls / cvec<T>::VC;  // units of a group
  exec(pass_units<T>(n, RR, Ls), [&](int64_t lo, int64_t hi) {
    for (int64_t c = lo; c < hi;) {
      // Group k reads from point k*Ls on and writes its runs from
      // k*RR*Ls on, each inside one segment of a padded row: the kernel
      // runs on it as on group 0 of the shifted rows.
      const int64_t k = c / per, c0 = k * per, gh = std::min(hi, c0 + per) - c0;
      const T* gsrc = src + 2 * pin.at(k * Ls);
      StagedRuns<T> runs(dst + 2 * po.at(k * RR * Ls), RR, Ls);
      for (int64_t g = c - c0; g < gh;) {
        const int64_t ge = runs.block_end(g, gh);
        T* d = runs.target(g);
        if (st.r2 == 8)
          rpass32(gsrc, d, n, Ls, ta, st.derived, im, inverse, sc, g, ge, pin, runs.map);
        else
          rpass16(gsrc, d, n, Ls, ta, st.derived, im, sc, g, ge, pin, runs.map);
        runs.copy_out(g, ge);
        g = ge;
      }
      c = c0 + gh;
    }
  });
}

// Whether steps i and i+1 of pl run as one blocked sweep (rpass8_pair):
// two radix-8 passes of a double row, the second at 8 times the stride of
// the first.  The pair writes each block's 64 output lines in one go, a
// line of each run; into lines that are not in the caches (a batch's
// output rows, which claim them ahead piece by piece) that measured 20 %
// slower on eight threads, so a pair that ends the plan takes only rows
// transformed in place (the pieces of long rows), whose lines step 0 read.
// Float rows measured level to 30 % slower.  Measured on one core, calls
// alternated in one process: double rows of 16384 points whose output lines
// are in the caches 56-58 -> 51-52 us, real double rows of 2^20 points (in
// pieces of 16384) 5.41 -> 5.24 ms, inverse 5.70 -> 5.58; rows of 8192
// level to 2 % faster.
template <typename T>
bool pair8_at(const std::vector<RowStep>& steps, size_t i, bool in_place) {
  const RowStep& a = steps[i];
  const RowStep& b = steps[i + 1];
  return std::is_same_v<T, double> && a.kind == RowStep::Single &&
         b.kind == RowStep::Single && a.r == 8 && b.r == 8 && b.Ls == 8 * a.Ls &&
         a.Ls % (2 * cvec<T>::VC) == 0 && (i + 2 < steps.size() || in_place);
}
template <typename T>
bool pair8_at(const RowPlan<T>& pl, size_t i, bool in_place) {
  return pair8_at<T>(pl.steps, i, in_place);
}

// Steps i and i+1 of pl as one blocked sweep from src to dst, in two calls
// of exec, as their two sweeps would make (with_sweeps counts them).
template <typename T, typename Exec>
void run_pair8(const RowPlan<T>& pl, size_t i, const T* src, T* dst, int n,
               typename cvec<T>::mask_t im, bool inverse, T sc, Exec& exec) {
  const int L = pl.steps[i].Ls;
  const T* ta = pl.tab.data() + pl.steps[i].off;
  const T* tb = pl.tab.data() + pl.steps[i + 1].off;
  const int64_t units = pair8_units<T>(n, L), half = units / 2;
  for (int64_t o : {int64_t(0), half})
    exec(o ? units - half : half, [&](int64_t lo, int64_t hi) {
      rpass8_pair(src, dst, n, L, ta, tb, im, inverse, sc, o + lo, o + hi);
    });
}

// Whether the last step of pl runs shifted into y (shifted_cols): y starts
// 16 bytes past a 32-byte boundary and the plan has the shifted twiddles.
template <typename T>
bool shifted_last(const RowPlan<T>& pl, const T* y) {
  return pl.shifted_off != RowPlan<T>::kNoShift && reinterpret_cast<uintptr_t>(y) % 32 == 16;
}

// Whether pl runs on a rotated row into y (RowPlan, rotated_off): the whole
// plan in one call, y 16 bytes past a 32-byte boundary.
template <typename T>
bool rotated_row(const RowPlan<T>& pl, const T* y, size_t from, size_t to) {
  return pl.rotated_off != RowPlan<T>::kNoShift && from == 0 && to == pl.steps.size() &&
         reinterpret_cast<uintptr_t>(y) % 32 == 16;
}

// The last step shifted (shifted_last): by D = shifted_cols columns, its
// column vectors store on 32-byte boundaries; columns [0, D) and [Ls - D,
// Ls) of each of its R runs are left, and come from its first and last
// unshifted vectors run into the spare area.  Every column gets the same
// operations either way: the same bits as the unshifted step.
// sweep(run, s, d, tab) runs the step from s to d (run: as exec).  Out of
// line, so that the step's kernel inlines into the plain sweeps as before.
template <typename T, typename Sweep, typename Exec>
[[gnu::noinline]] void run_shifted(const Sweep& sweep, const T* src, T* dst, T* spare,
                                   const T* tab, const T* shifted_tab, int Ls, int R,
                                   Exec& exec) {
  constexpr int D = shifted_cols<T>();
  sweep([&](int64_t units, auto&& fn) { exec(units - 1, fn); }, src + 2 * D, dst + 2 * D,
        shifted_tab);
  sweep(
      [](int64_t units, auto&& fn) {
        fn(0, 1);
        fn(units - 1, units);
      },
      src, spare, tab);
  for (int q = 0; q < R; ++q) {
    const size_t a = 2 * static_cast<size_t>(q) * Ls, b = a + 2 * static_cast<size_t>(Ls - D);
    std::copy(spare + a, spare + a + 2 * D, dst + a);
    std::copy(spare + b, spare + b + 2 * D, dst + b);
  }
}

// The first pass of pl (step 0) from xrow into s in the layout pad; ROT
// rotates it (a rotated row: a pass of 4, 8 or 16 points).
template <int ROT = 0, typename T, class Pad, typename Exec>
[[gnu::always_inline]] inline void run_first(const RowPlan<T>& pl, const T* xrow, T* s, int n,
                      typename cvec<T>::mask_t im, bool inverse, const Pad& pad, Exec& exec) {
  const RowStep& f = pl.steps[0];
  if (f.r == 20 || f.r == 40)
    exec(first5_units<T>(n, f.r), [&](int64_t lo, int64_t hi) {
      rpass5x_first(xrow, s, n, f.r, pl.tab.data() + f.off, im, inverse, lo, hi);
    });
  else if (f.r == 16)
    exec(n / 16 / cvec<T>::VC, [&](int64_t lo, int64_t hi) {
      rpass16_first<T, Pad, ROT>(xrow, s, n, im, inverse, lo, hi, pad);
    });
  else if (f.r == 8)
    exec(first_pass_units<T>(n, 8), [&](int64_t lo, int64_t hi) {
      rpass8_first<T, Pad, ROT>(xrow, s, n, im, inverse, lo, hi, pad);
    });
  else
    exec(first_pass_units<T>(n, 4), [&](int64_t lo, int64_t hi) {
      rpass4_first<T, Pad, ROT>(xrow, s, n, im, inverse, lo, hi, pad);
    });
}

// A plan of two steps on a rotated row (rotated_row): the first pass from
// xrow into s, rotated, then the last step into yrow.  Out of line, as
// run_shifted.
template <typename T, typename Exec>
[[gnu::noinline]] void run_rotated(const T* xrow, T* yrow, int n, const RowPlan<T>& pl,
                                   bool inverse, T scale, T* s, Exec& exec) {
  constexpr int D = shifted_cols<T>();
  const auto im = cvec<T>::imask(inverse);
  const RowStep& st = pl.steps[1];
  run_first<D>(pl, xrow, s, n, im, inverse, NoPad{}, exec);
  const T* tab = pl.tab.data() + pl.rotated_off;
  exec(st.Ls / cvec<T>::VC, [&](int64_t lo, int64_t hi) {
    if (st.r == 8)
      rfused_rotated(s, yrow, n, st.Ls, tab, Butterfly<T, 8>{im, inverse},
                     Butterfly<T, 8>{im, inverse}, scale, lo, hi);
    else if (st.r2 == 8)
      rfused_rotated(s, yrow, n, st.Ls, tab, Butterfly<T, 4>{im, inverse},
                     Butterfly<T, 8>{im, inverse}, scale, lo, hi);
    else
      rfused_rotated(s, yrow, n, st.Ls, tab, Butterfly<T, 4>{im, false},
                     Butterfly<T, 4>{im, false}, scale, lo, hi);
  });
}

// The work area (0: s0, 1: s1) that the first sweep after step 0 of a run
// of steps from `from` on reads: step 0 writes s1, and each sweep after it
// (a blocked radix-8 pair is one) reads the area the one before wrote.
constexpr int first_read_area(size_t from) {
  return from >= 1 ? static_cast<int>(from % 2) : 1;
}

// The steps of run_steps on the layout Pad: NoPad, or the runtime RowPad.
template <class Pad, typename T, typename Exec>
T* run_steps_in(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
                T* s0, T* s1, const T* plain, size_t from, size_t to, Exec&& exec) {
  constexpr bool kPlain = std::is_same_v<Pad, NoPad>;
  const auto im = cvec<T>::imask(inverse);
  T* bufs[2] = {s0, s1};
  auto layout = [&](const T* s) {
    if constexpr (kPlain)
      return Pad{};
    else
      return work_pad(pl, s, plain);
  };
  const Pad pads[2] = {layout(s0), layout(s1)};
  const size_t S = pl.steps.size();
  // Step i >= 1 reads bufs[cur]: step 0 wrote s1, each later step flips.
  int cur = first_read_area(from);
  T* out = nullptr;
  const Pad& pad = pads[1];
  if constexpr (kPlain) {
    if (rotated_row(pl, yrow, from, to)) {
      run_rotated(xrow, yrow, n, pl, inverse, scale, s1, exec);
      return yrow;
    }
  }
  if (from == 0 && to > 0) {
    run_first(pl, xrow, s1, n, im, inverse, pad, exec);
    out = s1;
  }
  for (size_t i = std::max<size_t>(from, 1); i < to; ++i) {
    const RowStep& st = pl.steps[i];
    if constexpr (kPlain) {
      if (i + 1 < to && pair8_at(pl, i, xrow == yrow)) {
        T* dst = i + 2 == S ? yrow : bufs[cur ^ 1];
        run_pair8(pl, i, bufs[cur], dst, n, im, inverse, i + 2 == S ? scale : T(1), exec);
        cur ^= 1;
        out = dst;
        ++i;
        continue;
      }
    }
    const int r = st.r, Ls = st.Ls;
    const T* src = bufs[cur];
    T* dst = i + 1 == S ? yrow : bufs[cur ^ 1];
    T* spare = bufs[cur ^ 1];  // free while the last step runs
    const T sc = i + 1 == S ? scale : T(1);
    const Pad& pin = pads[cur];
    const Pad po = i + 1 == S ? Pad{} : pads[cur ^ 1];
    cur ^= 1;
    out = dst;
    const T* ta = pl.tab.data() + st.off;
    const bool fused = st.kind == RowStep::Fused;
    if constexpr (std::is_same_v<T, double>) {
      // A last radix-8 pass whose full table would stream from far caches
      // derives its twiddles from W^j (RowPlan::powers_off), as the real
      // split's last step does.  One core, processes alternated (20th
      // percentile ms): c2c of 2^15 double points 0.113-0.115 ->
      // 0.104-0.105, inverse 0.111-0.113 -> 0.106-0.107.
      if (i + 1 == S && pl.powers_off != RowPlan<T>::kNoShift &&
          !(kPlain && shifted_last(pl, dst))) {
        const T* pw = pl.tab.data() + pl.powers_off;
        exec(Ls / cvec<T>::VC, [&](int64_t lo, int64_t hi) {
          rpass8_powers(src, dst, n, Ls, pw, im, inverse, sc, lo, hi, pin);
        });
        continue;
      }
    }
    // A 16- or 32-point step whose runs lie a page or more apart stages
    // them (staged_runs).  Every other kernel has one call here, so that it
    // inlines as a kernel alone would (with a second call of each, rows of
    // 100 points ran 5-10 % slower).
    const bool staged = !kPlain && fused && r == 4 && staged_runs<T>(n, Ls);
    if (staged) {
      if constexpr (!kPlain) run_staged(st, src, dst, n, pl, im, inverse, sc, pin, po, exec);
      continue;
    }
    // The step's sweep from s to d with tab t: run(units, fn) runs fn(lo,
    // hi) over the column vectors that it wants of [0, units).
    const int64_t units = pass_units<T>(n, st.radix(), Ls);
    auto sweep = [&](auto&& run, const T* s, T* d, const T* t) {
      if (fused && r == 8) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass64(s, d, n, Ls, t, st.derived, im, inverse, sc, lo, hi, pin, po);
        });
      } else if (fused && st.r2 == 8) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass32(s, d, n, Ls, t, st.derived, im, inverse, sc, lo, hi, pin, po);
        });
      } else if (fused && r == 4) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass16(s, d, n, Ls, t, st.derived, im, sc, lo, hi, pin, po);
        });
      } else if (fused && r == 2) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass2x(s, d, n, Ls, t, st.derived, st.r2, inverse, sc, lo, hi, pin, po);
        });
      } else if (fused && r == 5) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass25(s, d, n, Ls, t, st.derived, inverse, sc, lo, hi, pin, po);
        });
      } else if (fused) {
        run(units, [&](int64_t lo, int64_t hi) {
          rpass9(s, d, n, Ls, t, st.derived, inverse, sc, lo, hi, pin, po);
        });
      } else {
        run(units, [&](int64_t lo, int64_t hi) {
          switch (r) {
            case 2: rpass2(s, d, n, Ls, t, sc, lo, hi, pin, po); break;
            case 4: rpass4(s, d, n, Ls, t, im, sc, lo, hi, pin, po); break;
            case 8: rpass8(s, d, n, Ls, t, im, inverse, sc, lo, hi, pin, po); break;
            case 3: rpass3(s, d, n, Ls, t, inverse, sc, lo, hi, pin, po); break;
            case 5: rpass5(s, d, n, Ls, t, inverse, sc, lo, hi, pin, po); break;
            default: rpass7(s, d, n, Ls, t, inverse, sc, lo, hi, pin, po); break;
          }
        });
      }
    };
    if (kPlain && i + 1 == S && shifted_last(pl, dst))
      run_shifted(sweep, src, dst, spare, ta, pl.tab.data() + pl.shifted_off, Ls,
                  st.radix(), exec);
    else
      sweep(exec, src, dst, ta);
  }
  return out;
}

// Runs the steps [from, to) of pl; exec(units, fn) runs fn(lo, hi) over
// [0, units).  Step 0 reads xrow, the plan's last step writes yrow (times
// scale), the others write s0 or s1 in turn, step 0 s1, in the plan's
// layout (pl.pad; plain, the work area that is laid out plain, or null:
// output_as_work); a run that starts after step 0 finds step from-1's
// result where that rule put it.  Returns where step to-1 wrote.
// Rows below 2^17 points are never padded, staged or given the output as a
// work area: their passes run on the compile-time plain layout (NoPad).
template <typename T, typename Exec>
T* run_steps(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
             T* s0, T* s1, const T* plain, size_t from, size_t to, Exec&& exec) {
  if (n < (1 << 17) && pl.pad.P == 0 && !plain)
    return run_steps_in<NoPad>(xrow, yrow, n, pl, inverse, scale, s0, s1, plain, from, to, exec);
  return run_steps_in<RowPad>(xrow, yrow, n, pl, inverse, scale, s0, s1, plain, from, to, exec);
}

}  // namespace orvane::cpu_engine
