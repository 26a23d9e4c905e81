/*
 * Turns planar float audio into gated loudness and loudness range. Each channel goes through a
 * shelf and a high-pass filter and is reduced to energy sums of 100 ms segments; overlapping
 * blocks of those segments, weighted by channel, give the powers and loudness values that are
 * gated. Both public measures share this path and differ in block length, relative gate and final
 * statistic. The filtering is the costly part, so long channels are cut into eight runs filtered
 * together in vector lanes, with the recursion's state repaired between runs.
 */
#include "audio/loudness.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace orvane::audio {

namespace {

constexpr double kAbsGate = -70.0;
constexpr double kOffset = -0.691;
// The relative gates are added to a bare 10*log10(mean), so they include kOffset: -0.691 - 10
// here, and -0.691 - 20 for the range.
constexpr double kRelGateIntegrated = -10.691;
constexpr double kRelGateRange = -20.691;
constexpr int kIntegratedSegs = 4;  // 400 ms
constexpr int kShortTermSegs = 30;  // 3 s

// Silence gives the lowest finite double instead of log10(0), a value that fails the gate
// comparisons.
double power_loudness(double z) {
  return z > 0.0 ? kOffset + 10.0 * std::log10(z) : std::numeric_limits<double>::lowest();
}

// Interpolates linearly between neighbours. `v` must be sorted and not empty, since size() - 1
// would wrap around. With five values and p = 0.95 the index is 3.8, giving 0.2 * v[3] + 0.8 *
// v[4].
double percentile(const std::vector<double>& v, double p) {
  double idx = p * static_cast<double>(v.size() - 1);
  size_t lo = static_cast<size_t>(std::floor(idx));
  double frac = idx - static_cast<double>(lo);
  if (lo + 1 >= v.size()) return v[lo];
  return v[lo] * (1.0 - frac) + v[lo + 1] * frac;
}

// Transposes 8 rows of 8 floats: out[s] holds element s of every row.
inline void transpose8(__m256 r[8]) {
  // Unpacking pairs up rows, the shuffles gather four rows within each 128-bit half, and the
  // permutes join the halves: 0x20 takes the low ones (elements 0 to 3), 0x31 the high ones (4 to
  // 7).
  __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The two K-weighting sections on four independent lanes.
struct Lanes {
  __m256d s1, s2, h1, h2;
};

struct Coefs {
  __m256d b0, b1, b2, a1, a2, hb0, hb1, hb2, ha1, ha2;
  Coefs(const Biquad& s, const Biquad& h)
      : b0(_mm256_set1_pd(s.b0)), b1(_mm256_set1_pd(s.b1)), b2(_mm256_set1_pd(s.b2)),
        a1(_mm256_set1_pd(s.a1)), a2(_mm256_set1_pd(s.a2)), hb0(_mm256_set1_pd(h.b0)),
        hb1(_mm256_set1_pd(h.b1)), hb2(_mm256_set1_pd(h.b2)), ha1(_mm256_set1_pd(h.a1)),
        ha2(_mm256_set1_pd(h.a2)) {}
};

// Advances four runs by one sample and returns the filtered samples. The order matters: s1 needs
// the old s2, and h1 the old h2, so each is updated before the value it reads is overwritten.
// Valid only for a high-pass whose b0 and b2 are 1, which filter_segments checks first.
__attribute__((always_inline)) inline __m256d kstep(const Coefs& k, Lanes& st, __m256d x) {
  __m256d y = _mm256_fmadd_pd(k.b0, x, st.s1);
  st.s1 = _mm256_fnmadd_pd(k.a1, y, _mm256_fmadd_pd(k.b1, x, st.s2));
  st.s2 = _mm256_fnmadd_pd(k.a2, y, _mm256_mul_pd(k.b2, x));
  // The high-pass numerator is 1, -2, 1: the products by 1 are dropped.
  __m256d z = _mm256_add_pd(y, st.h1);
  st.h1 = _mm256_fnmadd_pd(k.ha1, z, _mm256_fmadd_pd(k.hb1, y, st.h2));
  st.h2 = _mm256_fnmadd_pd(k.ha2, z, y);
  return z;
}

using State = std::array<double, 4>;  // s1, s2, h1, h2
using Mat4 = std::array<std::array<double, 4>, 4>;

Mat4 matmul(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) r[i][j] += a[i][k] * b[k][j];
  return r;
}

// Zero-input state transition of the cascade over `steps` samples.
Mat4 transition_power(const Biquad& s, const Biquad& h, int64_t steps) {
  // One step of the cascade with zero input, as a matrix on (s1, s2, h1, h2). The shelf then
  // outputs y = s1, and the high-pass z = b0 * s1 + h1; putting these into the state updates gives
  // the rows, which is why s1 also appears in the h1 and h2 rows.
  Mat4 a{};
  a[0] = {-s.a1, 1.0, 0.0, 0.0};
  a[1] = {-s.a2, 0.0, 0.0, 0.0};
  a[2] = {h.b1 - h.a1 * h.b0, 0.0, -h.a1, 1.0};
  a[3] = {h.b2 - h.a2 * h.b0, 0.0, -h.a2, 0.0};
  Mat4 r{};
  for (int i = 0; i < 4; ++i) r[i][i] = 1.0;
  // Raises the matrix by repeated squaring, so a run of many thousand samples costs a few dozen
  // products. For steps = 5 (binary 101) r takes in A and then A^4.
  for (; steps > 0; steps >>= 1) {
    if (steps & 1) r = matmul(r, a);
    a = matmul(a, a);
  }
  return r;
}

// Tied to the vector layout, two Lanes of four doubles fed by an 8 by 8 transpose, so it can't be
// changed alone.
constexpr int kChunks = 8;

// Runs the cascade over kChunks runs of `len` samples at once (run c starts
// at x + c*stride) from the states in `st`, leaving the end states there.
// With `seg`, also writes the y^2 sum of every `hop` samples (run c fills
// seg[c*len/hop ...]).
void run_chunks(const float* x, int64_t stride, int64_t len, const Coefs& k, State st[kChunks],
                int64_t hop, double* seg) {
  Lanes lo{}, hi{};
  // Regroups the states from one array per run to one vector per state variable; store_state does
  // the reverse at the end.
  auto load_state = [&](Lanes& l, int base) {
    double v[4][4];
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < 4; ++j) v[j][c] = st[base + c][j];
    l.s1 = _mm256_loadu_pd(v[0]);
    l.s2 = _mm256_loadu_pd(v[1]);
    l.h1 = _mm256_loadu_pd(v[2]);
    l.h2 = _mm256_loadu_pd(v[3]);
  };
  load_state(lo, 0);
  load_state(hi, 4);
  const int64_t segs = seg ? len / hop : 0;
  __m256d acc_lo = _mm256_setzero_pd(), acc_hi = _mm256_setzero_pd();
  int64_t left = hop, k_seg = 0;
  // Closes the current segment for all eight runs at once; they stay in step because they have the
  // same length and hop. Run c's results begin at c * segs, so the runs fill `seg` without gaps.
  auto flush = [&] {
    double a[8];
    _mm256_storeu_pd(a, acc_lo);
    _mm256_storeu_pd(a + 4, acc_hi);
    for (int c = 0; c < kChunks; ++c) seg[c * segs + k_seg] = a[c];
    acc_lo = acc_hi = _mm256_setzero_pd();
    left = hop;
    ++k_seg;
  };
  int64_t t = 0;
  __m256 r[8];
  // Loads eight successive samples of each run and transposes them, so that r[j] holds sample t +
  // j of all eight runs, as one filter step needs.
  for (; t + 8 <= len; t += 8) {
    for (int c = 0; c < kChunks; ++c) r[c] = _mm256_loadu_ps(x + c * stride + t);
    transpose8(r);
    if (!seg) {
      for (int j = 0; j < 8; ++j) {
        kstep(k, lo, _mm256_cvtps_pd(_mm256_castps256_ps128(r[j])));
        kstep(k, hi, _mm256_cvtps_pd(_mm256_extractf128_ps(r[j], 1)));
      }
    } else if (left > 8) {
      // No segment ends inside these 8 steps.
      for (int j = 0; j < 8; ++j) {
        __m256d zl = kstep(k, lo, _mm256_cvtps_pd(_mm256_castps256_ps128(r[j])));
        __m256d zh = kstep(k, hi, _mm256_cvtps_pd(_mm256_extractf128_ps(r[j], 1)));
        acc_lo = _mm256_fmadd_pd(zl, zl, acc_lo);
        acc_hi = _mm256_fmadd_pd(zh, zh, acc_hi);
      }
      left -= 8;
    } else {
      // A segment may end at any of these steps, so `left` is tested after each one. With hop =
      // 4410, 551 groups leave 2 samples: the flush comes after the second step, and the other six
      // count towards the next segment.
      for (int j = 0; j < 8; ++j) {
        __m256d zl = kstep(k, lo, _mm256_cvtps_pd(_mm256_castps256_ps128(r[j])));
        __m256d zh = kstep(k, hi, _mm256_cvtps_pd(_mm256_extractf128_ps(r[j], 1)));
        acc_lo = _mm256_fmadd_pd(zl, zl, acc_lo);
        acc_hi = _mm256_fmadd_pd(zh, zh, acc_hi);
        if (--left == 0) flush();
      }
    }
  }
  // The last len % 8 samples of each run, gathered one column at a time.
  for (; t < len; ++t) {
    float v[8];
    for (int c = 0; c < kChunks; ++c) v[c] = x[c * stride + t];
    __m256 col = _mm256_loadu_ps(v);
    __m256d zl = kstep(k, lo, _mm256_cvtps_pd(_mm256_castps256_ps128(col)));
    __m256d zh = kstep(k, hi, _mm256_cvtps_pd(_mm256_extractf128_ps(col, 1)));
    if (!seg) continue;
    acc_lo = _mm256_fmadd_pd(zl, zl, acc_lo);
    acc_hi = _mm256_fmadd_pd(zh, zh, acc_hi);
    if (--left == 0) flush();
  }
  auto store_state = [&](const Lanes& l, int base) {
    double v[4][4];
    _mm256_storeu_pd(v[0], l.s1);
    _mm256_storeu_pd(v[1], l.s2);
    _mm256_storeu_pd(v[2], l.h1);
    _mm256_storeu_pd(v[3], l.h2);
    for (int c = 0; c < 4; ++c)
      for (int j = 0; j < 4; ++j) st[base + c][j] = v[j][c];
  };
  store_state(lo, 0);
  store_state(hi, 4);
}

}  // namespace

namespace detail {

// Reads hop * n_segs samples. Because the state is both taken from and returned to the caller, a
// channel can be continued where another pass stopped.
void filter_segments_serial(const float* x, const Biquad& shelf, const Biquad& hp, int64_t hop,
                            int64_t n_segs, double* seg, double* state) {
  // Both sections run sample by sample in one pass, each with its
  // transposed direct form II pair.
  double s1 = state[0], s2 = state[1], h1 = state[2], h2 = state[3];
  int64_t i = 0;
  for (int64_t k = 0; k < n_segs; ++k) {
    double acc = 0.0;
    for (int64_t e = i + hop; i < e; ++i) {
      const double in = static_cast<double>(x[i]);
      const double y = shelf.b0 * in + s1;
      s1 = shelf.b1 * in - shelf.a1 * y + s2;
      s2 = shelf.b2 * in - shelf.a2 * y;
      const double z = hp.b0 * y + h1;
      h1 = hp.b1 * y - hp.a1 * z + h2;
      h2 = hp.b2 * y - hp.a2 * z;
      acc += z * z;
    }
    seg[k] = acc;
  }
  state[0] = s1;
  state[1] = s2;
  state[2] = h1;
  state[3] = h2;
}

void filter_segments(const float* x, const Biquad& shelf, const Biquad& hp, int64_t hop,
                     int64_t n_segs, double* seg) {
  // The recursion is serial, so one channel is cut into kChunks equal runs
  // of whole segments that are filtered side by side in vector lanes.  A
  // first pass from zero state gives each run's end state; since the filter
  // is linear, the true start state of run c+1 is A^len times that of run c
  // plus run c's zero-state end state.  A second pass from the true states
  // then produces the same output as one serial pass, up to rounding.
  //
  // The zero-state end state of a run depends only on its last samples: the
  // slowest pole (the high-pass near 38 Hz) shrinks by about e^-120 over
  // half a second, far below double rounding.  So the first pass runs over
  // the last half second of each run only, once the state transition over
  // that span is checked to be negligible.
  const int64_t per = n_segs / kChunks;
  double state[4] = {0.0, 0.0, 0.0, 0.0};
  // Fewer than 32 segments, or a high-pass that kstep can't handle, take the plain serial route
  // from zero state.
  if (per < 4 || hp.b0 != 1.0 || hp.b2 != 1.0) return filter_segments_serial(x, shelf, hp, hop, n_segs, seg, state);
  const int64_t len = per * hop;
  const Coefs k(shelf, hp);
  State st[kChunks] = {};
  // Five segments are half a second. With per at 4 or 5 this is already the whole run, and the
  // check below is skipped.
  int64_t warm = std::min(len, 5 * hop);
  if (warm < len) {
    double m = 0.0;
    for (const auto& row : transition_power(shelf, hp, warm))
      for (double v : row) m = std::max(m, std::fabs(v));
    // If any entry of the transition matrix is still too large, the samples before the span could
    // matter, so the first pass covers the whole run.
    if (!(m < 1e-30)) warm = len;
  }
  // The offset skips to the last `warm` samples of each run, while the stride stays a full run. No
  // sums are wanted here, only the end states left in `st`.
  run_chunks(x + (len - warm), len, warm, k, st, hop, nullptr);
  const Mat4 al = transition_power(shelf, hp, len);
  State start[kChunks] = {};
  // Must go in run order, as each start state builds on the one before. Run 0 starts from zero, so
  // start[1] is just st[0], and start[2] is A^len * start[1] + st[1].
  for (int c = 1; c < kChunks; ++c)
    for (int i = 0; i < 4; ++i) {
      double v = st[c - 1][i];
      for (int j = 0; j < 4; ++j) v += al[i][j] * start[c - 1][j];
      start[c][i] = v;
    }
  run_chunks(x, len, len, k, start, hop, seg);
  // The second pass has replaced `start` with end states, so the last entry is the filter state
  // just after the final run, from which the serial form continues. With 100 segments, per is 12,
  // the runs cover 96 and the remaining 4 are done here.
  for (int i = 0; i < 4; ++i) state[i] = start[kChunks - 1][i];
  const int64_t done = per * kChunks;
  filter_segments_serial(x + done * hop, shelf, hp, hop, n_segs - done, seg + done, state);
}

}  // namespace detail

namespace {

// Mean power of the blocks above `gate` and the absolute gate; false when
// there are none.
bool gated_mean_power(const std::vector<double>& lj, const std::vector<double>& power, double gate,
                      double* mean) {
  // Averages powers, not decibel values, over the blocks that pass. `lj` and `power` must be
  // parallel arrays, one entry per block.
  double sum = 0.0;
  int64_t n = 0;
  for (size_t j = 0; j < lj.size(); ++j) {
    if (lj[j] > gate && lj[j] > kAbsGate) {
      sum += power[j];
      ++n;
    }
  }
  if (n == 0) return false;
  *mean = sum / static_cast<double>(n);
  return true;
}

void check_args(int64_t frames, int sr, int segs, const char* fn, const char* what) {
  if (sr <= 0) throw std::runtime_error(std::string("orvane: ") + fn + " needs a valid samplerate");
  // Counts in rounded segments: at 44,100 Hz four segments of 4410 need 17,640 frames.
  if (frames < segs * segment_hop(sr))
    throw std::runtime_error(std::string("orvane: ") + fn + " needs at least " + what);
}

}  // namespace

Biquad k_weight_shelf(double fs) {
  const double K = std::tan(5284.078578647624 / fs);
  const double invQ = 1.4140766640886218, Vh = 1.5848647011302448, VbQ = 1.7799278940418206;
  const double K2 = K * K;
  const double a0 = 1.0 + K * invQ + K2;
  // Dividing by a0 gives the normalised form that Biquad expects, so the filter loops need no
  // division.
  return {(Vh + K * VbQ + K2) / a0, 2.0 * (K2 - Vh) / a0, (Vh - K * VbQ + K2) / a0,
          2.0 * (K2 - 1.0) / a0, (1.0 - K * invQ + K2) / a0};
}

Biquad k_weight_highpass(double fs) {
  const double K = std::tan(119.8061151453059 / fs);
  const double invQ = 1.9986927057725021;
  const double K2 = K * K;
  const double a0 = 1.0 + K * invQ + K2;
  // The numerator is left at exactly 1, -2, 1 and not divided by a0; filter_segments compares b0
  // and b2 with 1.0 to choose the vector route.
  return {1.0, -2.0, 1.0, 2.0 * (K2 - 1.0) / a0, (1.0 - K * invQ + K2) / a0};
}

void biquad_inplace(std::vector<double>& x, const Biquad& f) {
  double z1 = 0.0, z2 = 0.0;
  for (double& v : x) {
    double in = v;
    double y = f.b0 * in + z1;
    // Uses z2 from the previous sample, so it must come before z2 is updated.
    z1 = f.b1 * in - f.a1 * y + z2;
    z2 = f.b2 * in - f.a2 * y;
    v = y;
  }
}

// At 11,025 Hz the product 1102.5 becomes 1103. Rates below 5 Hz round to 0, which k_segments has
// to catch.
int64_t segment_hop(int sr) { return static_cast<int64_t>(std::llround(sr * 0.1)); }

// Goes by channel position alone: with six channels index 3 gets no weight and 4 and 5 are the
// raised pair, with five channels it is 3 and 4. A negative count gives an empty vector.
std::vector<double> channel_weights(int channels) {
  std::vector<double> g(static_cast<size_t>(std::max(channels, 0)), 1.0);
  if (channels == 5) {
    g[3] = g[4] = 1.41;
  } else if (channels == 6) {
    g[3] = 0.0;
    g[4] = g[5] = 1.41;
  }
  return g;
}

KSegments k_segments(const float* planar, int64_t frames, int channels, int sr) {
  KSegments ks;
  ks.hop = segment_hop(sr);
  // Avoids dividing by a zero hop. The result has an empty `seg`, which block_loudness answers
  // with no blocks.
  if (ks.hop < 1 || channels < 1) return ks;
  // Frames after the last whole segment are dropped.
  ks.n_segs = frames > 0 ? frames / ks.hop : 0;
  ks.G = channel_weights(channels);
  ks.seg.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(ks.n_segs)));
  const Biquad shelf = k_weight_shelf(sr), hp = k_weight_highpass(sr);
  for (int c = 0; c < channels; ++c)
    detail::filter_segments(planar + static_cast<int64_t>(c) * frames, shelf, hp, ks.hop,
                            ks.n_segs, ks.seg[static_cast<size_t>(c)].data());
  return ks;
}

std::vector<double> block_loudness(const KSegments& ks, int segs_per_block,
                                   std::vector<double>& block_power) {
  // Cleared before the early return, so a caller's old powers never remain beside an empty result.
  block_power.clear();
  std::vector<double> lj;
  const int64_t S = segs_per_block;
  if (ks.seg.empty() || S < 1 || ks.n_segs < S) return lj;
  // Blocks overlap, each starting one segment after the last: 10 segments in blocks of 4 make 7
  // blocks.
  const int64_t nb = ks.n_segs - S + 1;
  block_power.assign(static_cast<size_t>(nb), 0.0);
  // Turns a block's energy sum into mean power per sample.
  const double norm = 1.0 / (static_cast<double>(S) * static_cast<double>(ks.hop));
  for (size_t c = 0; c < ks.seg.size(); ++c) {
    const std::vector<double>& s = ks.seg[c];
    const double g = ks.G[c];
    // A channel of weight zero would add nothing, so its sums are skipped.
    if (g == 0.0) continue;
    for (int64_t j = 0; j < nb; ++j) {
      double sum = 0.0;
      for (int64_t k = j; k < j + S; ++k) sum += s[static_cast<size_t>(k)];
      block_power[static_cast<size_t>(j)] += g * sum * norm;
    }
  }
  lj.resize(static_cast<size_t>(nb));
  for (int64_t j = 0; j < nb; ++j) lj[static_cast<size_t>(j)] = power_loudness(block_power[static_cast<size_t>(j)]);
  return lj;
}

double gated_loudness(const std::vector<double>& lj, const std::vector<double>& power, double gate) {
  double mean = 0.0;
  if (!gated_mean_power(lj, power, gate, &mean)) return -std::numeric_limits<double>::infinity();
  return kOffset + 10.0 * std::log10(mean);
}

// Gates twice: the blocks above the absolute gate set the mean from which the relative gate is
// derived, then the blocks above both gates are averaged afresh.
double integrated_lufs(const float* planar, int64_t frames, int channels, int sr) {
  check_args(frames, sr, kIntegratedSegs, "loudness", "400 ms of audio (BS.1770 block size)");
  KSegments ks = k_segments(planar, frames, channels, sr);
  std::vector<double> power;
  std::vector<double> lj = block_loudness(ks, kIntegratedSegs, power);
  const double ninf = -std::numeric_limits<double>::infinity();
  if (lj.empty()) return ninf;
  double abs_mean = 0.0;
  if (!gated_mean_power(lj, power, kAbsGate, &abs_mean)) return ninf;
  // A mean power of 0.01 is -20 dB, so the gate is -30.691, ten below that mean's loudness of
  // -20.691.
  return gated_loudness(lj, power, 10.0 * std::log10(abs_mean) + kRelGateIntegrated);
}

// Follows integrated_lufs up to the gate, but with 3 s blocks and a gate 20 below the mean, and
// then takes the spread of the block loudnesses instead of their mean.
double loudness_range(const float* planar, int64_t frames, int channels, int sr) {
  check_args(frames, sr, kShortTermSegs, "loudness_range", "3 s of audio (short-term block size)");
  KSegments ks = k_segments(planar, frames, channels, sr);
  std::vector<double> power;
  std::vector<double> st = block_loudness(ks, kShortTermSegs, power);
  if (st.empty()) return 0.0;
  double abs_mean = 0.0;
  if (!gated_mean_power(st, power, kAbsGate, &abs_mean)) return 0.0;
  const double gate = 10.0 * std::log10(abs_mean) + kRelGateRange;
  std::vector<double> kept;
  for (double v : st)
    if (v > gate && v > kAbsGate) kept.push_back(v);
  // A single block has no spread, and percentile must not be given an empty vector.
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  // Leaves out the quietest tenth and the loudest twentieth, so brief extremes have little effect
  // on the range.
  return percentile(kept, 0.95) - percentile(kept, 0.10);
}

}  // namespace orvane::audio
