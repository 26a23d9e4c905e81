// Forward constant-Q transform: per octave, the boxcar STFT of its level
// zero-padded by n_fft/2 per side, every frame's spectrum projected onto the
// octave's kernel rows.
#include <algorithm>
#include <cmath>
#include <complex>

#include "core/threadpool.h"
#include "cpu/ops/cqt.h"
#include "cpu/ops/cqt_kernel.h"
#include "cpu/ops/group_slots.h"
#include "cpu/real_fft.h"

namespace orvane::cpu {

using namespace cqt_detail;

namespace {

template <typename T>
inline void put(Output mode, T re, T im, T eps, void* out, int64_t o) {
  switch (mode) {
    case Output::Complex: static_cast<std::complex<T>*>(out)[o] = {re, im}; break;
    case Output::Magnitude: static_cast<T*>(out)[o] = std::sqrt(std::fma(re, re, im * im)); break;
    case Output::Power: static_cast<T*>(out)[o] = std::fma(re, re, im * im); break;
    case Output::DB:
      static_cast<T*>(out)[o] = T(10) * std::log10(std::fma(re, re, im * im) + eps);
      break;
  }
}

// The frame of n_fft samples starting at `start` of a row of n samples, zeros
// outside the row (the level's zero padding, without a padded copy).
template <typename T>
inline void load_padded(const T* row, int64_t n, int64_t start, int n_fft, T* dst) {
  const int64_t lo = std::max<int64_t>(0, -start), hi = std::min<int64_t>(n_fft, n - start);
  if (lo >= hi) {
    std::fill(dst, dst + n_fft, T(0));
    return;
  }
  std::fill(dst, dst + lo, T(0));
  std::copy(row + start + lo, row + start + hi, dst + lo);
  std::fill(dst + hi, dst + n_fft, T(0));
}

// One octave's share of the frame loop: its B·nf frames, numbered from
// `begin` in the loop over all octaves.
template <typename T>
struct OctaveJob {
  const CqtOctaveHost* oc;
  Kernel<T> K;
  const T* lev;
  int64_t slen;
  int64_t begin;
};

// Frames transformed in groups of the thread's real-FFT record and projected
// while their spectra are in cache.  Groups are aligned to multiples of G
// over the octave's frames, and the groups run here are those starting in
// [lo, hi) (local frame numbers).
template <typename T>
void run_octave(const OctaveJob<T>& job, int64_t lo, int64_t hi, int64_t items, int n_bins,
                int64_t nf, Output mode, T eps, void* out) {
  using C = std::complex<T>;
  const CqtOctaveHost& oc = *job.oc;
  const int n_fft = oc.n_fft, nb = n_fft / 2 + 1, hop = oc.hop;
  const int64_t pad = n_fft / 2, fs = 2 * int64_t(nb);  // values per spectrum
  RealFFT<T>& fft = thread_plan<T>(n_fft);
  const int G = fft.group();
  std::vector<C> spec(size_t(G) * nb);
  std::vector<int64_t> base(G);  // result offset of row 0 of each frame
  T re[4], im[4];
  const int64_t end = std::min(items, (hi + G - 1) / G * G);
  for (int64_t f0 = (lo + G - 1) / G * G; f0 < end; f0 += G) {
    const int m = int(std::min<int64_t>(G, items - f0));
    for (int g = 0; g < m; ++g) {
      const int64_t i = f0 + g, b = i / nf, t = i - b * nf;
      load_padded(job.lev + b * job.slen, job.slen, t * hop - pad, n_fft, fft.in(g));
      base[g] = (b * n_bins + oc.row_lo) * nf + t;
    }
    clear_tail_slots(fft, m);
    fft.forward_group(spec.data(), nb);
    const T* s = reinterpret_cast<const T*>(spec.data());
    for (int r = 0; r < oc.rows; ++r) {
      const int64_t ro = int64_t(r) * nf;
      int g = 0;
      for (; g + 4 <= m; g += 4) {
        project<T, 4>(job.K, r, s + g * fs, fs, re, im);
        for (int u = 0; u < 4; ++u) put(mode, re[u], im[u], eps, out, base[g + u] + ro);
      }
      for (; g < m; ++g) {
        project<T, 1>(job.K, r, s + g * fs, fs, re, im);
        put(mode, re[0], im[0], eps, out, base[g] + ro);
      }
    }
  }
}

bool rows_overlap(const std::vector<CqtOctaveHost>& octs) {
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const auto& oc : octs)
    if (oc.rows > 0) spans.emplace_back(oc.row_lo, int64_t(oc.row_lo) + oc.rows);
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) return true;
  return false;
}

}  // namespace

// Octaves whose rows are disjoint share one frame loop (one pass over the
// pool instead of one per octave); overlapping ones run in list order so
// the later octave's values stand.
template <typename T>
void cqt_forward(const T* x, int64_t B, int64_t L, int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_) {
  const auto taps = taps_as<T>(taps64);
  const Pyramid<T> pyr(x, B, L, n_levels, octs, taps);
  const T epsT = T(eps);
  const int64_t items = B * nf;

  std::vector<OctaveJob<T>> jobs;
  int64_t total = 0;
  int max_fft = 1;
  for (const CqtOctaveHost& oc : octs) {
    const int64_t slen = pyr.lens[oc.level];
    octave_frames(slen, oc.n_fft, oc.hop);  // refuses a level too short for one frame
    if (items <= 0 || oc.rows <= 0) continue;
    jobs.push_back({&oc, Kernel<T>(oc), pyr.level(oc.level), slen, total});
    total += items;
    max_fft = std::max(max_fft, oc.n_fft);
  }
  if (jobs.empty()) return;

  if (rows_overlap(octs)) {
    for (const auto& job : jobs)
      parallel_for(items, chunk_grain(job.oc->n_fft, items), [&](int64_t lo, int64_t hi) {
        run_octave(job, lo, hi, items, n_bins, nf, mode, epsT, out_);
      });
    return;
  }
  parallel_for(total, chunk_grain(max_fft, total), [&](int64_t first, int64_t last) {
    for (const auto& job : jobs) {
      const int64_t lo = std::max(first, job.begin), hi = std::min(last, job.begin + items);
      if (lo < hi)
        run_octave(job, lo - job.begin, hi - job.begin, items, n_bins, nf, mode, epsT, out_);
    }
  });
}

template void cqt_forward<float>(const float*, int64_t, int64_t, int,
                                 const std::vector<CqtOctaveHost>&, const double*, int, int64_t,
                                 Output, double, void*);
template void cqt_forward<double>(const double*, int64_t, int64_t, int,
                                  const std::vector<CqtOctaveHost>&, const double*, int, int64_t,
                                  Output, double, void*);

}  // namespace orvane::cpu
