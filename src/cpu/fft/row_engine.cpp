#include "cpu/fft/row_engine.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/cache_geometry.h"
#include "cpu/fft/once_cache.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_decimated.h"
#include "cpu/fft/row_passes.h"
#include "cpu/fft/row_sweeps.h"
#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

std::vector<int> row_schedule(int n) {
  std::vector<int> s;
  int rem = n;
  if (n % 2 == 0) {
    int e2 = 0;
    for (int t = n; t % 2 == 0; t /= 2) ++e2;
    if (e2 % 2 == 1 && e2 > 4) {
      s.push_back(8);
      rem /= 8;
    }
  }
  while (rem % 4 == 0) {
    s.push_back(4);
    rem /= 4;
  }
  while (rem % 2 == 0) {
    s.push_back(2);
    rem /= 2;
  }
  for (int g : {3, 5, 7}) {
    while (rem % g == 0) {
      s.push_back(g);
      rem /= g;
    }
  }
  return s;
}

namespace {

// The sweeps of the schedule: radix-4, radix-3 and radix-5 passes fuse in
// pairs, a lone radix 2 with the odd radix after it, and two leading radix-4
// passes become one 16-point first pass when the 4s would otherwise leave a
// lone radix-4 pass behind the pairs.
template <typename T>
std::vector<RowStep> paired_steps(const std::vector<int>& sched, int n) {
  std::vector<RowStep> st;
  const int P = static_cast<int>(sched.size());
  int fours = 0;
  while (fours < P && sched[fours] == 4) ++fours;
  int p = 1;
  if (fours >= 2 && fours % 2 == 0 && P > 2 && first16_ok<T>(n)) {
    st.push_back({RowStep::First, 16, 16, 1, 0});
    p = 2;
  } else {
    st.push_back({RowStep::First, sched[0], sched[0], 1, 0});
  }
  int Ls = st[0].r;
  while (p < P) {
    const int r = sched[p];
    const bool pair = p + 1 < P && sched[p + 1] == r && (r == 4 || r == 3 || r == 5);
    // A lone radix 2 rides along with the odd radix after it when that
    // radix comes an odd number of times (its pairs stay whole).
    int odd = 0;
    for (int q = p + 1; q < P && r == 2 && sched[q] == sched[p + 1]; ++q) ++odd;
    if (r == 2 && odd % 2 == 1 && sched[p + 1] <= 7) {
      st.push_back({RowStep::Fused, 2, sched[p + 1], Ls, 0});
      Ls *= 2 * sched[p + 1];
      p += 2;
      continue;
    }
    st.push_back({pair ? RowStep::Fused : RowStep::Single, r, r, Ls, 0});
    Ls *= pair ? r * r : r;
    p += pair ? 2 : 1;
  }
  return st;
}

// A first pass of 4 (or 4 then 2) followed by an odd number of radix-5
// passes leaves one radix 5 in a sweep of its own (or fused with the 2):
// the first pass takes it along as a 20- or 40-point pass with constant
// twiddles, one sweep fewer.  The pass covers its n/R columns with whole
// vectors, the last overlapping, so it needs n/R >= VC; kept to rows that
// run whole in one job (the lengths it was measured on).
template <typename T>
std::vector<RowStep> first_with_five(const std::vector<RowStep>& st,
                                     const std::vector<int>& sched, int n) {
  const int P = static_cast<int>(sched.size());
  const int two = P > 1 && sched[1] == 2 ? 1 : 0;
  int fives = 0;
  for (int p = 1 + two; p < P && sched[p] == 5; ++p) ++fives;
  const int r = (two ? 8 : 4) * 5;
  const bool fits = n / r >= cvec<T>::VC && n < (1 << 16);
  if (sched[0] != 4 || 1 + two + fives != P || fives % 2 == 0 || !fits) return st;
  std::vector<RowStep> out;
  out.push_back({RowStep::First, r, r, 1, 0});
  for (int Ls = r, i = 0; i < fives / 2; ++i, Ls *= 25)
    out.push_back({RowStep::Fused, 5, 5, Ls, 0});
  return out;
}

// Radices chosen by timing every schedule of first pass (4, 8, 16) and
// steps (4, 8, 16, 32) on batches in the L2 cache and in memory:
// - 128 (float): a 4-point first pass and one 32-point step (4 % over 8, 16
//   in L2; 2-4 % on batches of real rows of 256);
// - 256: an 8-point first pass and one 32-point step (5-10 % over 16, 16);
// - 1024 (float): a 16-point first pass and two radix-8 passes (3-4 % over
//   16, 4, 16 in L2, level in memory), the two in one 64-point step: the
//   same operations on every column in one sweep instead of two (the same
//   bits), calls alternated in one process: one core in the caches 5-11 %
//   faster (c2c, and real rows of 2048 both ways), batches in memory level
//   (c2c) to 5-15 % (real rows), eight threads 2-8 %;
// - 1024 (double): an 8-point first pass, a radix-8 pass, then one 16-point
//   step (10 % over 16, 8, 8 in L2; on batches in memory one core 6 %, eight
//   threads 10 %, real rows of 2048 level to 5 %);
// - 4096 (double): 16, 32, then a radix-8 pass (10 % over 16, 4, 16, 4 in
//   L2; 3-9 % on batches of real rows of 8192);
// - 8192 and 16384: radix-8 passes last.  Their eight streams of long rows
//   cost less than the 16 or 32 of a fused step, and they take the row in
//   fewer sweeps than radix-4 passes (8192: 5-8 % over 8, 16, 16, 4 in L2,
//   up to 9 % on batches of real rows of 16384; 16384: 5-10 % over 8, 16,
//   32, 4 in L2, 10-16 % on double batches in memory);
// - 2^20 (double): a 32-point last step, so that the row runs in 32 pieces
//   of 32768 (row_decimated.h; the steps before it never run as sweeps).
//   Against the five 16-point sweeps, calls alternated in one process (best
//   ms): one core 13.6-13.9 -> 10.2-10.6, eight threads 2.02-2.06 ->
//   1.61-1.65; real double rows of 2^21 one core 14.3-14.6 -> 10.6-10.8,
//   inverse 12.5-16.3 -> 10.1-12.0, eight threads 20-25 % faster.
// - 2^15, 2^16 and 2^17 (double): a radix-8 last step, so that the rows run
//   in 8 pieces of 4096, 8192 and 16384 points (the steps before never run
//   as sweeps) and the last step derives its twiddles from W^j alone
//   (powers_off).  2^15 against the sweeps of 8, 16, 16, 16, one core,
//   processes alternated (median ms): real double rows of 2^16 0.133-0.216
//   -> 0.129-0.132, back 0.173-0.213 -> 0.136, c2c of 2^15 0.155-0.166 ->
//   0.112-0.118.  2^16 and 2^17 ran in 16 and 32 pieces of 4096 before,
//   their last steps 16 and 32 points with derived tables (fused_tw), which
//   cost more than the pieces' extra size; against that, one core,
//   processes alternated (20th percentile ms): c2c of 2^16 0.353-0.374 ->
//   0.251-0.274, inverse 0.351-0.353 -> 0.253-0.269, real rows of 2^17
//   0.433-0.442 -> 0.421-0.424, back 0.365-0.385 -> 0.313-0.351; c2c of 2^17
//   0.709-0.710 -> 0.629-0.649, inverse 0.750-0.752 -> 0.661-0.679, real
//   rows of 2^18 0.749-0.785 -> 0.731-0.735, back 0.786-0.845 -> 0.739-0.776;
//   eight threads, real rows of 2^18 0.228-0.236 -> 0.174-0.191, c2c of 2^16
//   0.118-0.127 -> 0.106-0.115, of 2^17 0.153-0.163 -> 0.108-0.146.
// - 2^18 (double), forward: 16, 32, 8, 8, 8, in 8 pieces of 32768, which
//   real rows of 2^19 keep in their output and split in registers
//   (pieces_in_output in real_fused.cpp; in 16 pieces, the last step's 16
//   reads of each column would share sets of L1 and L2 there).  Calls
//   alternated in one process (median of 11-13 rounds, new/old): rfft of
//   2^19 reals 0.80-0.89 on one core, 0.77-0.79 on eight threads; c2c of
//   2^18 points 0.84-0.86.  Backwards the 8 pieces ran slower (irfft of 2^19
//   reals 1.18-1.20, eight threads 1.11-1.18; inverse c2c level): the
//   inverse keeps 16.
// Empty for every other length.
template <typename T>
std::vector<int> cached_row_radices(int n, bool inverse) {
  if (n == (1 << 18) && sizeof(T) == sizeof(double) && !inverse) return {16, 32, 8, 8, 8};
  if (n == 128 && sizeof(T) == sizeof(float)) return {4, 32};
  if (n == 256 && (n / 8) % cvec<T>::VC == 0) return {8, 32};
  if (n == 1024 && sizeof(T) == sizeof(double)) return {8, 8, 16};
  if (n == 1024 && first16_ok<T>(n)) return {16, 64};
  if (n == 4096 && sizeof(T) == sizeof(double)) return {16, 32, 8};
  if (n == 8192) return {16, 8, 8, 8};
  if (n == 16384) return {16, 16, 8, 8};
  if (n == (1 << 20) && sizeof(T) == sizeof(double)) return {16, 16, 16, 8, 32};
  if (n == (1 << 15) && sizeof(T) == sizeof(double)) return {16, 16, 16, 8};
  if (n == (1 << 16) && sizeof(T) == sizeof(double)) return {16, 8, 8, 8, 8};
  if (n == (1 << 17) && sizeof(T) == sizeof(double)) return {16, 16, 8, 8, 8};
  return {};
}

// The radices of the pieces of long rows (piece_plan) where they differ from
// a row's: pieces of 32768 double points take a 16-point first pass and two
// radix-8 passes last, the form whose first pass reads the row straight
// (row_decimated.h), and so do pieces of 4096 (with a lone radix-4 pass
// between).  Rows of these lengths keep their plan: with this one, batches of
// real rows of 65536 measured 2-5 % slower.
// Pieces of 16384, 24576 and 32768 points as their parts of 4096 and a
// radix-4, 6-point or radix-8 step over the piece (nested_piece_plan),
// each part in place in L2 (nested_pieces in row_decimated.h).
// The parts of 4096 of a piece of n points that has a nested form: 4, 6 or
// 8 (six parts and a 6-point (2 x 3) step: the pieces of rows of 3 * 2^18
// reals, cut in 16), or 0.
static int nested_parts(int n) {
  const int r = n / 4096;
  return n % 4096 == 0 && (r == 4 || r == 6 || r == 8) ? r : 0;
}

template <typename T>
std::vector<int> piece_radices(int n, bool nested) {
  if (!std::is_same_v<T, double>) return {};
  if (nested && nested_parts(n) != 0) return {16, 4, 8, 8, nested_parts(n)};
  if (n == 32768) return {16, 32, 8, 8};
  if (n == 4096) return {16, 4, 8, 8};
  return {};
}

// The steps of a plan.  Where 32-point steps (radix 4 then 8) take the
// power-of-two part of n in fewer sweeps than the paired schedule (and
// measured faster), that part runs as a first pass of 4, 8 or 16 points, the
// 32-point steps, then 16-point steps; the odd radices follow as before.
// Radices given by the caller (forced) take the place of the cached ones.
template <typename T>
std::vector<RowStep> plan_steps(const std::vector<int>& sched, int n, bool piece,
                                bool nested = false, bool inverse = false,
                                const std::vector<int>* forced = nullptr) {
  const std::vector<int> piece_r = piece ? piece_radices<T>(n, nested) : std::vector<int>{};
  const std::vector<int> cached =
      forced ? *forced : piece_r.empty() ? cached_row_radices<T>(n, inverse) : piece_r;
  if (!cached.empty()) {
    std::vector<RowStep> st{{RowStep::First, cached[0], cached[0], 1, 0}};
    int Ls = cached[0];
    for (size_t i = 1; i < cached.size(); ++i) {
      // A 6-point (2x3) step, a lone radix-4 or radix-8 pass, or a
      // 16-point (4x4), 32-point (4x8) or 64-point (8x8) step.
      const int r = cached[i];
      if (r == 6)
        st.push_back({RowStep::Fused, 2, 3, Ls, 0});
      else if (r <= 8)
        st.push_back({RowStep::Single, r, r, Ls, 0});
      else if (r == 64)
        st.push_back({RowStep::Fused, 8, 8, Ls, 0});
      else
        st.push_back({RowStep::Fused, 4, r / 4, Ls, 0});
      Ls *= r;
    }
    return st;
  }
  std::vector<RowStep> st = paired_steps<T>(sched, n);
  int e2 = 0;
  for (int t = n; t % 2 == 0; t /= 2) ++e2;
  size_t two_steps = 0;  // sweeps of the power-of-two part
  auto pow2 = [](int r) { return r == 2 || r % 4 == 0; };
  while (two_steps < st.size() && pow2(st[two_steps].r) && pow2(st[two_steps].r2)) ++two_steps;
  int best_f = 0, best_b = 0, best = static_cast<int>(two_steps);
  for (int f : {4, 3, 2}) {
    const bool ok = f == 4 ? first16_ok<T>(n) : f == 3 ? (n / 8) % cvec<T>::VC == 0 : true;
    if (!ok || e2 < f) continue;
    const int m = e2 - f;
    for (int b = m / 5; b >= 1; --b) {
      if ((m - 5 * b) % 4 != 0) continue;
      const int a = (m - 5 * b) / 4;
      const int sweeps = 1 + b + a;
      // A 32-point step costs more per point than a 16-point one while the
      // row is in the L1 or L2 cache: fewer sweeps pay for rows of 2^17 to
      // 2^20 points, for shorter ones only in the form 16, 32, ..., 32.
      // (2^21 measured 6 % slower with one sweep fewer.)
      const bool pays = (n >= (1 << 17) && n <= (1 << 20)) || (f == 4 && a == 0);
      if (pays && sweeps < best) {
        best = sweeps;
        best_f = f;
        best_b = b;
      }
      break;
    }
  }
  if (best_f == 0) return first_with_five<T>(st, sched, n);
  std::vector<RowStep> alt;
  alt.push_back({RowStep::First, 1 << best_f, 1 << best_f, 1, 0});
  int Ls = 1 << best_f;
  for (int i = 0; i < best_b; ++i, Ls *= 32) alt.push_back({RowStep::Fused, 4, 8, Ls, 0});
  for (; Ls < (1 << e2); Ls *= 16) alt.push_back({RowStep::Fused, 4, 4, Ls, 0});
  alt.insert(alt.end(), st.begin() + static_cast<std::ptrdiff_t>(two_steps), st.end());
  return alt;
}

// A fused step's full table holds RA*RB - 1 twiddles per column; once it
// outgrows the L2 cache (the last steps of long rows, where it is as large
// as the row or larger) the sweep spends more time streaming it than the
// data.  Such steps derive their twiddles from small tables instead
// (row_passes.h, derived form): a few more multiplications, far less memory.
// The bound was measured on rows of 2^15 to 2^21 points.  Steps whose
// stride is not a multiple of kDerivedB take the form too (their last run
// of columns has a power of its own): the 25-point steps of rows of 500000
// points (7.7 MB of table for the last one) ran, one core, processes
// alternated (best ms), real double rows of 10^6 5.8-6.8 -> 5.2-6.1, back
// 4.7-5.4 -> 4.3-4.9; float rows of 10^6 level.
constexpr size_t kFullTableLimit = size_t(256) << 10;

template <typename T>
size_t full_table_bytes(const RowStep& s) {
  return static_cast<size_t>(s.Ls / cvec<T>::VC) * (s.radix() - 1) * tw_vals<T>() * sizeof(T);
}

template <typename T>
void mark_derived(std::vector<RowStep>& steps) {
  for (RowStep& s : steps) {
    if (s.kind != RowStep::Fused) continue;
    s.derived = full_table_bytes<T>(s) > kFullTableLimit && s.Ls % cvec<T>::VC == 0;
  }
}

// Long power-of-two rows whose steps all read at strides of whole segments
// of S = n / R points (R the last step's radix: each step's stride is a
// multiple of S when its radix divides R) pad their work areas after every
// segment (RowPad).  The steps before the last write runs of at most S
// points, which stay inside one segment, so only the addresses of those runs
// and the strides change.  Kept to rows of 2^19 points and more, where it
// was measured to pay; on batch rows of 4096 to 16384 points the gain stayed
// within the noise.
// Double rows of 2^15 to 2^18 points pad too where that makes them run in
// pieces (row_decimated.h; 8 pieces of 4096, 8192 and 16384 points for 2^15
// to 2^17, for 2^18 8 of 32768 forward and 16 of 16384 back;
// cached_row_radices): their steps before the last never sweep the row
// then, so only the last one's strides must be whole segments.  Measured
// against the sweeps, one core, runs alternated on a loaded host (best ms):
// c2c 2^17 0.86-1.25 -> 0.72-1.19,
// rfft of 2^18 reals 0.95-1.37 -> 0.83-1.24, irfft 1.15-1.52 -> 1.00-1.41,
// rfft of 2^19 reals 2.07-2.94 -> 1.72-2.46, irfft 2.58-3.77 -> 1.70-3.17.
template <typename T>
bool pads_for_pieces(int n, const std::vector<RowStep>& steps) {
  if constexpr (std::is_same_v<T, double>) {
    const int M = n / steps.back().radix();
    return n >= (1 << 15) && M <= kMaxPiece &&
           pieces_from_row(M, plan_steps<double>(row_schedule(M), M, true));
  }
  return false;
}

// Forward pieces of 16384, 24576 and 32768 points that would not stay in L2
// with their work area (a piece and its area take 512 KiB to 1 MiB) run nested
// (nested_piece_plan).  One core, processes alternated, L2 of 512 KiB
// (20th percentile ms): rfft of 2^18 reals 0.93-0.95 -> 0.72-0.77, of 2^20
// 5.16-5.23 -> 4.29-4.87, of 2^21 11.97-12.77 -> 11.62-12.72; c2c of 2^17
// points 0.84-0.87 -> 0.62-0.65, of 2^19 4.72-5.52 -> 3.73-4.13; batches of
// 4 rows of 2^18 reals 4.16-4.63 -> 3.22-3.40; eight threads level; rows
// of 3 * 2^18 reals (cut in 16 pieces of 24576) 3.71-4.87 -> 3.37-3.60, c2c
// of 3 * 2^17 points 3.78-4.98 -> 3.63-3.85; rows cut in 25 pieces of 16384
// and 32768 (819200 and 1638400 reals) 3.97-4.19 -> 3.17-3.46 and
// 8.37-9.08 -> 7.22-8.50.
// Inverse pieces of 16384 and 24576 points run nested too: the merge of
// real rows writes their parts (merge_first_pass_to_pieces).  Processes
// alternated, one core (20th percentile ms): irfft of 2^18 reals
// 0.96-1.05 -> 0.69-0.72, 2^19 2.26-2.54 -> 1.65-1.82, 2^20 5.22-6.73 ->
// 4.71-5.60, 3 * 2^18 (cut in 16) 4.08-4.85 -> 3.64-4.45, 819200 (cut in
// 25) 4.52-5.09 -> 3.87-5.30; inverse c2c of 2^17 points 0.86 -> 0.63,
// 2^18 2.11-2.27 -> 1.67; eight threads, irfft of 2^18 reals 0.21-0.24 ->
// 0.19-0.20, batches of 8 of them 1.28-1.51 -> 0.97-1.08.  Those of 32768
// keep their plans: irfft of 2^21 reals (256 parts) measured level, of
// 1638400 (200) 10 % slower.
bool nested_here(int n, bool inverse) {
  const long l2 = l2_cache_bytes();
  return nested_parts(n) != 0 && l2 > 0 && 2 * static_cast<long>(n) * 16 >= l2 &&
         !(inverse && n >= kMaxPiece);
}

// Double rows of other lengths whose pieces run nested (nested_here) pad
// after every piece as well: their pieces of 3 * 2^13 points (rows of
// 3 * 2^18 reals, 16 pieces) or 2^14 and 2^15 (25 pieces) lie a multiple of
// 64 KiB apart, and the first pass, which writes a line of each of the 16
// runs of every part of every piece in turn (96 parts of 4096 for
// 3 * 2^18 reals), found them all in the same 16 sets of L2 (8 ways), so
// each line went out to L3 between its two halves.  The pads give each
// piece sets of its own.  One core, calls of both alternated in one process
// (median of 12 rounds, new/old): rfft of 3 * 2^18 reals 0.93, irfft 0.95,
// c2c of 3 * 2^17 points 0.95 and inverse 0.94; rfft of 819200 reals (25
// pieces of 16384) 0.95, irfft 0.99.  The same bits.
// The pads of a work area of segments of S points: a cache line after each.
template <typename T>
RowPad line_pads(int S) {
  return RowPad::segments(S, static_cast<int>(64 / (2 * sizeof(T))));
}

template <typename T>
RowPad odd_piece_pad(int n, const std::vector<RowStep>& steps, bool inverse) {
  if (!std::is_same_v<T, double> || n < (1 << 18)) return {};
  const int last = steps.back().radix(), S = n / last;
  if (last > kMaxPadSegments || !nested_here(S, inverse)) return {};
  return line_pads<T>(S);
}

template <typename T>
RowPad choose_pad(int n, const std::vector<RowStep>& steps, bool piece, bool inverse) {
  constexpr int VC = cvec<T>::VC;
  if (steps.size() < 2) return {};
  if ((n & (n - 1)) != 0) return piece ? RowPad{} : odd_piece_pad<T>(n, steps, inverse);
  const int last = steps.back().radix();  // the number of segments
  if (last > kMaxPadSegments) return {};
  // A piece is transformed in the place its row's layout gives it, without
  // room for pads of its own.
  const bool pieces = !piece && pads_for_pieces<T>(n, steps);
  if (n < (1 << 19) && !pieces) return {};
  const int S = n / last;
  if (steps[0].r > 16 || S % (steps[0].r * VC) != 0) return {};
  for (size_t i = 1; i < steps.size() && !pieces; ++i)
    if (last % steps[i].radix() != 0) return {};
  return line_pads<T>(S);
}

constexpr int kMinShiftedUnits = 16;
// Rotated rows (RowPlan) from last steps of 16 columns on.  Measured, calls
// alternated in one process, outputs 16 bytes past a 32-byte boundary: one
// core in the caches c2c f32 1024 (64 rows) 59-61 -> 50-52 us both ways, f32
// 512 (128 rows) 57.6 -> 48.2 us, f32 1024 of 512 rows 7 %, f64 512 level to
// 7 %; eight threads c2c f32 4096x1024 0.68-0.74 -> 0.62-0.68 ms, f32 and
// f64 8192x512 level.  Runs of 8 columns (rows of 256) measured level to 6 %
// slower, of 4 (float rows of 128) 3 %.
constexpr int kMinRotatedCols = 16;

// A long double row whose plan ends with a lone radix-3, 5 or 7 pass after
// a 16-point step (3 * 2^17 points: 16, 32, 16, 16, 3) runs that pass
// before the 16-point step instead, so that the row runs in 16 pieces cut
// from it (row_decimated.h, cut_rows): the same factors in another order.
// Measured, one core, processes alternated on a loaded host (best ms): real
// double rows of 3 * 2^18 points 5.0-6.1 -> 4.4-5.6, back 5.9-6.5 -> 3.6-3.8;
// of 7 * 2^17 5.3-7.7 -> 5.2-6.0, back 7.1-7.7 -> 4.2-5.5; of 5 * 2^17
// 3.3-5.0 -> 3.7-4.0, back 3.2-4.7 -> 2.8-3.8.
template <typename T>
void odd_pass_before_last(std::vector<RowStep>& st, int n) {
  if (!std::is_same_v<T, double> || n < (1 << 18) || n / 16 > kMaxPiece || st.size() < 3)
    return;
  RowStep& a = st[st.size() - 2];
  RowStep& b = st.back();
  if (b.kind != RowStep::Single || b.r % 2 == 0 || a.kind != RowStep::Fused || a.r != 4 ||
      a.r2 != 4)
    return;
  b.Ls = a.Ls;
  a.Ls *= b.r;
  std::swap(a, b);
}

template <typename T>
std::unique_ptr<RowPlan<T>> build_plan(int n, bool inverse, bool piece, bool nested = false,
                                       const std::vector<int>* forced = nullptr) {
  auto pl = std::make_unique<RowPlan<T>>();
  pl->sched = row_schedule(n);
  pl->steps = plan_steps<T>(pl->sched, n, piece, nested, inverse, forced);
  if (!forced) odd_pass_before_last<T>(pl->steps, n);
  mark_derived<T>(pl->steps);
  pl->pad = choose_pad<T>(n, pl->steps, piece, inverse);
  const double sig2pi = inverse ? kTwoPi : -kTwoPi;
  constexpr int VC = cvec<T>::VC;
  // Twiddle W_{rLs}^{q*i} as the vector slot of column i (row_passes.h).
  auto put = [&](T* w, int slot, int i, int q, int rLs) {
    const double inv = 1.0 / static_cast<double>(rLs);
    const double th = static_cast<double>(i) * (static_cast<double>(q) * sig2pi) * inv;
    w[2 * slot] = static_cast<T>(std::cos(th));
    w[2 * slot + 1] = static_cast<T>(std::sin(th));
  };
  constexpr size_t W = tw_vals<T>();
  const RowStep& last = pl->steps.back();
  const size_t S = pl->steps.size();
  // Rows that run their steps on the compile-time plain layout (run_steps).
  const bool plain_layout = n < (1 << 17) && pl->pad.P == 0;
  // The last step's shifted column vectors (row_sweeps.h, shifted_last):
  // the same twiddles, each vector's columns 16 bytes further on.  Only for
  // runs of 16 column vectors and more: the two vectors run again for the
  // columns at the ends cost rows of 100 to 256 points (runs of 4 and 8
  // columns) 15-70 %, float rows of 240 (12 vectors) 5-8 %.
  // Not for nested piece plans: their last pass runs in place on pieces on
  // 32-byte boundaries (transform_pieces), and the shifted step takes its
  // twiddles from the full table where that pass derives them (powers_off),
  // so the plan's sweeps would give other bits on a piece 16 bytes off.
  const bool shifted = plain_layout && S >= 2 && !last.derived && last.Ls % VC == 0 &&
                       last.Ls / VC >= kMinShiftedUnits && !nested;
  // W^j of the last radix-8 pass of long double rows (RowPlan::powers_off):
  // the pass (powers8_vec, in the real split's sweep or alone) reads 32
  // bytes a column vector instead of 224.  Measured against the full table,
  // one core, eight processes each way alternated (ms, 20th percentile of
  // 600 calls): real rows of 2^16 points 0.134-0.139 -> 0.125-0.130, mean
  // 0.152-0.164 -> 0.140-0.151.  The full table is then read only by the
  // shifted last step's end vectors and by a blocked radix-8 pair that ends
  // a plan run in place (run_pair8), both on the plain layout of rows below
  // 2^17 points (run_steps): without those it is not built (rows of 2^17
  // points: 1.8 MB).
  const bool powers = std::is_same_v<T, double> && last.kind == RowStep::Single &&
                      last.r == 8 && full_table_bytes<T>(last) > kFullTableLimit &&
                      last.Ls % VC == 0;
  const bool full_last = !powers || shifted ||
                         (plain_layout && S >= 3 && pair8_at<T>(pl->steps, S - 2, true));
  // The full table of a twiddled step at `at`: `units` column vectors, the
  // first from column j0.
  auto put_full = [&](const RowStep& s, size_t at, int j0, int units) {
    const int r = s.r, r2 = s.r2, Ls = s.Ls;
    const int per_col = s.radix() - 1;
    pl->tab.resize(at + static_cast<size_t>(units) * per_col * W);
    for (int jv = 0; jv < units; ++jv) {
      T* w = pl->tab.data() + at + static_cast<size_t>(jv) * per_col * W;
      for (int c = 0; c < VC; ++c) {
        const int j = (j0 + jv * VC + c) % Ls;  // the rotated table wraps
        for (int u = 1; u < r; ++u) put(w + (u - 1) * W, c, j, u, r * Ls);
        if (s.kind == RowStep::Single) continue;
        for (int q = 0; q < r; ++q)
          for (int a = 1; a < r2; ++a)
            put(w + (r - 1 + q * (r2 - 1) + a - 1) * W, c, j + q * Ls, a, r * r2 * Ls);
      }
    }
  };
  for (RowStep& s : pl->steps) {
    s.off = pl->tab.size();
    if (s.kind == RowStep::First && (s.r == 20 || s.r == 40)) {
      // W_R^j, j < R, as (cos, sin) pairs (row_passes.h, rpass5x_first).
      for (int j = 0; j < s.r; ++j) {
        const double th = static_cast<double>(j) * sig2pi / s.r;
        pl->tab.push_back(static_cast<T>(std::cos(th)));
        pl->tab.push_back(static_cast<T>(std::sin(th)));
      }
      continue;
    }
    if (s.kind == RowStep::First) continue;
    const int r = s.r, Ls = s.Ls;
    const int r2 = s.r2;
    if (s.derived) {
      // The constants W_{r*r2}^{q*a} (q = 1 .. r-1, a = 1 .. r2-1), then the
      // powers W_{r*r2*Ls}^{j*e} a column needs for j below kDerivedB, then
      // those of the multiples of kDerivedB as scalar pairs.
      const int per_col = r - 1 + r2 - 1;
      const size_t hoff = derived_high_off<T>(r, r2);
      const int highs = (Ls + kDerivedB - 1) / kDerivedB;
      pl->tab.resize(s.off + hoff + static_cast<size_t>(highs) * per_col * 2);
      T* c0 = pl->tab.data() + s.off;
      for (int q = 1; q < r; ++q)
        for (int a = 1; a < r2; ++a)
          for (int c = 0; c < VC; ++c)
            put(c0 + ((q - 1) * (r2 - 1) + a - 1) * W, c, q, a, r * r2);
      // Powers e of a column: r2*u for the first stage, then a.
      auto expo = [&](int e) { return e < r - 1 ? r2 * (e + 1) : e - (r - 1) + 1; };
      const int rrl = r * r2 * Ls;
      for (int jv = 0; jv < kDerivedB / VC; ++jv) {
        T* w = c0 + derived_low_off<T>(r, r2) + static_cast<size_t>(jv) * per_col * W;
        for (int c = 0; c < VC; ++c)
          for (int e = 0; e < per_col; ++e) put(w + e * W, c, jv * VC + c, expo(e), rrl);
      }
      T* hw = c0 + hoff;
      for (int jh = 0; jh < highs; ++jh)
        for (int e = 0; e < per_col; ++e) {
          const double th = static_cast<double>(jh) * kDerivedB * expo(e) * sig2pi / rrl;
          hw[(static_cast<size_t>(jh) * per_col + e) * 2] = static_cast<T>(std::cos(th));
          hw[(static_cast<size_t>(jh) * per_col + e) * 2 + 1] = static_cast<T>(std::sin(th));
        }
      continue;
    }
    if (&s == &last && !full_last) continue;
    put_full(s, s.off, 0, Ls / VC);
  }
  if (shifted) {
    pl->tab.resize((pl->tab.size() + W - 1) / W * W);
    pl->shifted_off = pl->tab.size();
    put_full(last, pl->shifted_off, shifted_cols<T>(), last.Ls / VC - 1);
  }
  if (powers) {
    pl->tab.resize((pl->tab.size() + W - 1) / W * W);
    pl->powers_off = pl->tab.size();
    pl->tab.resize(pl->powers_off + static_cast<size_t>(last.Ls / VC) * W);
    for (int jv = 0; jv < last.Ls / VC; ++jv)
      for (int c = 0; c < VC; ++c)
        put(pl->tab.data() + pl->powers_off + static_cast<size_t>(jv) * W, c, jv * VC + c, 1,
            8 * last.Ls);
  }
  // The rotated row (RowPlan): a first pass of 4, 8 or 16 points over
  // whole column vectors, then a 16-, 32- or 64-point step.
  const RowStep& first = pl->steps.front();
  // (A fused step of radix 4 pairs it with 4 or 8, one of radix 8 with 8.)
  const bool rotatable_last = last.kind == RowStep::Fused && (last.r == 4 || last.r == 8);
  if (pl->steps.size() == 2 && pl->pad.P == 0 && pl->shifted_off == RowPlan<T>::kNoShift &&
      !last.derived && rotatable_last && first.kind == RowStep::First &&
      (first.r == 4 || first.r == 8 || first.r == 16) && (n / first.r) % VC == 0 &&
      last.Ls % VC == 0 && last.Ls >= kMinRotatedCols) {
    pl->tab.resize((pl->tab.size() + W - 1) / W * W);
    pl->rotated_off = pl->tab.size();
    put_full(last, pl->rotated_off, shifted_cols<T>(), last.Ls / VC);
  }
  pl->tab.resize(pl->tab.size() + kTwSlack);
  return pl;
}

}  // namespace

template <typename T>
const RowPlan<T>& row_plan(int n, bool inverse) {
  static OnceCache<int64_t, RowPlan<T>> cache;
  return cache.get(static_cast<int64_t>(n) * 2 | (inverse ? 1 : 0),
                   [=] { return build_plan<T>(n, inverse, false); });
}

template <typename T>
const RowPlan<T>& row_plan_radices(int n, bool inverse, const std::vector<int>& radices) {
  static OnceCache<int64_t, RowPlan<T>> cache;
  return cache.get(static_cast<int64_t>(n) * 2 | (inverse ? 1 : 0),
                   [&] { return build_plan<T>(n, inverse, false, false, &radices); });
}
template const RowPlan<float>& row_plan_radices<float>(int, bool, const std::vector<int>&);
template const RowPlan<double>& row_plan_radices<double>(int, bool, const std::vector<int>&);

const RowPlan<double>& piece_plan(int n, bool inverse) {
  if (nested_here(n, inverse)) return nested_piece_plan(n, inverse);
  if (piece_radices<double>(n, false).empty()) return row_plan<double>(n, inverse);
  static OnceCache<int64_t, RowPlan<double>> cache;
  return cache.get(static_cast<int64_t>(n) * 2 | (inverse ? 1 : 0),
                   [=] { return build_plan<double>(n, inverse, true); });
}

const RowPlan<double>& nested_piece_plan(int n, bool inverse) {
  static OnceCache<int64_t, RowPlan<double>> cache;
  return cache.get(static_cast<int64_t>(n) * 2 | (inverse ? 1 : 0),
                   [=] { return build_plan<double>(n, inverse, true, true); });
}

namespace {

// Runs a double row in pieces (row_decimated.h) where its plan asks for
// them; false: the caller runs the sweeps.
template <typename T, typename Exec>
bool run_pieces(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
                T* s0, T* s1, Exec&& exec) {
  if constexpr (std::is_same_v<T, double>) {
    if (!decimated_rows(pl, n)) return false;
    run_in_pieces([&](double* w) { row_to_pieces(xrow, w, n, pl, inverse, exec, pl.pad); },
                  yrow, n, pl, inverse, scale, s0, s1, exec);
    return true;
  }
  return false;
}

// All the steps of a row, run as `how` says.
template <typename T>
void run_row(const RowRun& how, const T* xrow, T* yrow, int n, const RowPlan<T>& pl,
             bool inverse, T scale, T* s0, T* s1) {
  const size_t S = pl.steps.size();
  if (decimated_rows(pl, n)) {
    with_sweeps<T>(how, n, 3, [&](auto&& exec) {
      run_pieces(xrow, yrow, n, pl, inverse, scale, s0, s1, exec);
    });
    return;
  }
  const T* plain = output_as_work(s0, s1, yrow, xrow, n, pl, how);
  with_sweeps<T>(how, n, static_cast<int>(S), [&](auto&& exec) {
    run_steps(xrow, yrow, n, pl, inverse, scale, s0, s1, plain, 0, S, exec);
  });
}

}  // namespace

template <typename T>
void row_c2c(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
             T* s0, T* s1) {
  auto serial = [](int64_t units, auto&& fn) { fn(0, units); };
  if (run_pieces(xrow, yrow, n, pl, inverse, scale, s0, s1, serial)) return;
  const T* no_plain = nullptr;
  run_steps(xrow, yrow, n, pl, inverse, scale, s0, s1, no_plain, 0, pl.steps.size(), serial);
}

template <typename T>
void row_c2c_fetch(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse, T scale,
                   T* s0, T* s1, const RowRun& how) {
  run_row(how, xrow, yrow, n, pl, inverse, scale, s0, s1);
}

bool pooled_rows(int64_t rows, int n) {
  if (n < (1 << 16)) return false;
  const int threads = Pool::get().batch_threads();
  return threads > 1 && rows < threads;
}

bool batch_fetches(int64_t jobs, uint64_t in_out_bytes, size_t row_in_bytes,
                   size_t row_out_bytes) {
  constexpr uint64_t kCached = uint64_t(1) << 20;
  const int threads = Pool::get().batch_threads();
  const bool pooled = threads > 1;
  const bool many = threads >= kManyFetchThreads && in_out_bytes <= kManyFetchBatchBytes;
  const size_t most = many ? kManyFetchRowBytes : kMaxFetchRowBytes;
  if (pooled && std::min(row_in_bytes, row_out_bytes) > most) return false;
  return in_out_bytes > kCached || (jobs > 1 && pooled);
}

template <typename T>
void row_c2c_pooled(const T* xrow, T* yrow, int n, const RowPlan<T>& pl, bool inverse,
                    T scale, T* s0, T* s1) {
  // Each pass is one batch of jobs of about 16384 points; the batch ends
  // before the next pass reads what it wrote.
  run_row(RowRun::pooled(), xrow, yrow, n, pl, inverse, scale, s0, s1);
}

template const RowPlan<float>& row_plan<float>(int, bool);
template const RowPlan<double>& row_plan<double>(int, bool);
template void row_c2c<float>(const float*, float*, int, const RowPlan<float>&, bool,
                             float, float*, float*);
template void row_c2c<double>(const double*, double*, int, const RowPlan<double>&,
                              bool, double, double*, double*);
template void row_c2c_fetch<float>(const float*, float*, int, const RowPlan<float>&, bool,
                                   float, float*, float*, const RowRun&);
template void row_c2c_fetch<double>(const double*, double*, int, const RowPlan<double>&, bool,
                                    double, double*, double*, const RowRun&);
template void row_c2c_pooled<float>(const float*, float*, int, const RowPlan<float>&, bool,
                                    float, float*, float*);
template void row_c2c_pooled<double>(const double*, double*, int, const RowPlan<double>&,
                                     bool, double, double*, double*);

}  // namespace orvane::cpu_engine
