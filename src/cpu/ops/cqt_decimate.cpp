// Half-band 2:1 decimation and its transpose.  Rows are cut into blocks of
// outputs so a single long row still spreads over the pool; inside a block
// the samples are split into even and odd phases, which turns the strided
// filter into contiguous multiply-adds that vectorise.  Every output keeps
// the same order of fused multiply-adds as the plain per-sample form, so
// the block split changes no value.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/threadpool.h"
#include "cpu/ops/cqt.h"
#include "cpu/ops/cqt_kernel.h"

namespace orvane::cpu {

namespace {

constexpr int64_t kBlock = 1024;  // outputs per work item
// Blocks per part at least: the short top levels run on the calling thread
// instead of paying a pool round trip for microseconds of work.
constexpr int64_t kGrain = 8;

int64_t blocks_of(int64_t m) { return (m + kBlock - 1) / kBlock; }

// One output of hb_decimate with the bounds checked per tap.
template <typename T>
inline T decimate_one(const T* x, int64_t n, const T* taps, int64_t i) {
  T y = taps[32] * x[2 * i];
  for (int d = -31; d <= 31; d += 2) {
    const int64_t p = 2 * i + d;
    if (p >= 0 && p < n) y = std::fma(taps[32 + d], x[p], y);
  }
  return y;
}

// The odd-phase value of hb_decimate_adj at j = 2m + 1, bounds checked.
template <typename T>
inline T adj_odd_one(const T* g, int64_t on, const T* taps, int64_t m) {
  T a = T(0);
  for (int k = 1; k <= 63; k += 2) {
    const int64_t q = m + (33 - k) / 2;
    if (q >= 0 && q < on) a = std::fma(g[q], taps[k], a);
  }
  return a;
}

// Interior outputs y[k] = c·ev[k] then fma(taps[32+d], od[k + (d+31)/2], ·)
// for d = -31, -29, ..., 31: blocks of eight registers stay in registers
// across all taps.
template <typename T>
void decimate_run(const T* ev, const T* od, int64_t cnt, const T* tp, T* y) {
  using Ln = cqt_detail::Lanes<T>;
  constexpr int W = Ln::W;
  const auto c = Ln::bcast(tp[32]);
  int64_t k = 0;
  for (; k + 8 * W <= cnt; k += 8 * W) {
    typename Ln::V acc[8];
    for (int u = 0; u < 8; ++u) acc[u] = Ln::mul(c, Ln::load(ev + k + u * W));
    for (int d = -31; d <= 31; d += 2) {
      const auto t = Ln::bcast(tp[32 + d]);
      const T* s = od + k + (d + 31) / 2;
      for (int u = 0; u < 8; ++u) acc[u] = Ln::fma(t, Ln::load(s + u * W), acc[u]);
    }
    for (int u = 0; u < 8; ++u) Ln::store(y + k + u * W, acc[u]);
  }
  for (; k < cnt; ++k) {
    T v = tp[32] * ev[k];
    for (int d = -31; d <= 31; d += 2) v = std::fma(tp[32 + d], od[k + (d + 31) / 2], v);
    y[k] = v;
  }
}

// Interior odd-phase values of the transpose: acc[i] = Σ over k = 1, 3, ...,
// 63 in order of fma(g[i + (63 - k)/2], taps[k], ·), g starting 15 before
// the first value.
template <typename T>
void adj_odd_run(const T* g, int64_t cnt, const T* tp, T* acc) {
  using Ln = cqt_detail::Lanes<T>;
  constexpr int W = Ln::W;
  int64_t i = 0;
  for (; i + 8 * W <= cnt; i += 8 * W) {
    typename Ln::V a[8];
    for (int u = 0; u < 8; ++u) a[u] = Ln::zero();
    for (int k = 1; k <= 63; k += 2) {
      const auto t = Ln::bcast(tp[k]);
      const T* s = g + i + (63 - k) / 2;
      for (int u = 0; u < 8; ++u) a[u] = Ln::fma(Ln::load(s + u * W), t, a[u]);
    }
    for (int u = 0; u < 8; ++u) Ln::store(acc + i + u * W, a[u]);
  }
  for (; i < cnt; ++i) {
    T v = T(0);
    for (int k = 1; k <= 63; k += 2) v = std::fma(g[i + (63 - k) / 2], tp[k], v);
    acc[i] = v;
  }
}

}  // namespace

template <typename T>
void hb_decimate(const T* x, int64_t rows, int64_t n, const std::vector<T>& taps, T* out) {
  const int64_t on = (n + 1) / 2;
  if (rows <= 0 || on <= 0) return;
  const int64_t nb = blocks_of(on);
  const T* tp = taps.data();
  // Outputs whose 63-sample reach stays inside the row: 2i - 31 >= 0 and
  // 2i + 31 <= n - 1.
  const int64_t in_lo = 16, in_hi = std::max<int64_t>(in_lo, (n - 32) / 2 + 1);
  parallel_for(rows * nb, kGrain, [&](int64_t q0, int64_t q1) {
    std::vector<T> ev(kBlock), od(kBlock + 32);
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t r = q / nb, i0 = (q % nb) * kBlock, i1 = std::min(on, i0 + kBlock);
      const T* xr = x + r * n;
      T* o = out + r * on;
      const int64_t a = std::max(i0, in_lo), b = std::min(i1, in_hi);
      for (int64_t i = i0; i < std::min(i1, a); ++i) o[i] = decimate_one(xr, n, tp, i);
      if (a < b) {
        const int64_t cnt = b - a;
        // od[k] = x[2(a - 16 + k) + 1], covering the odd samples a-16 ... b+15.
        for (int64_t k = 0; k < cnt; ++k) ev[k] = xr[2 * (a + k)];
        for (int64_t k = 0; k < cnt + 31; ++k) od[k] = xr[2 * (a - 16 + k) + 1];
        decimate_run(ev.data(), od.data(), cnt, tp, o + a);
      }
      for (int64_t i = std::max(a, b); i < i1; ++i) o[i] = decimate_one(xr, n, tp, i);
    }
  });
}

template <typename T>
void hb_decimate_adj(const T* gout, int64_t rows, int64_t n, const std::vector<T>& taps, T* gin) {
  const int64_t on = (n + 1) / 2;
  if (rows <= 0 || n <= 0) return;
  const int64_t nb = blocks_of(on);
  const T* tp = taps.data();
  // Odd inputs j = 2m + 1 (m < n/2) whose taps all reach inside the gradient:
  // m - 15 >= 0 and m + 16 <= on - 1.
  const int64_t m_odd = n / 2;
  const int64_t in_lo = 15, in_hi = std::max<int64_t>(in_lo, std::min(m_odd, on - 16));
  parallel_for(rows * nb, kGrain, [&](int64_t q0, int64_t q1) {
    std::vector<T> acc(kBlock);
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t r = q / nb, m0 = (q % nb) * kBlock, m1 = std::min(on, m0 + kBlock);
      const T* g = gout + r * on;
      T* o = gin + r * n;
      const T c = tp[32];
      for (int64_t m = m0; m < m1; ++m) o[2 * m] = c * g[m];
      const int64_t e1 = std::min(m1, m_odd);
      const int64_t a = std::max(m0, in_lo), b = std::min(e1, in_hi);
      for (int64_t m = m0; m < std::min(e1, a); ++m) o[2 * m + 1] = adj_odd_one(g, on, tp, m);
      if (a < b) {
        const int64_t cnt = b - a;
        adj_odd_run(g + a - 15, cnt, tp, acc.data());
        for (int64_t i = 0; i < cnt; ++i) o[2 * (a + i) + 1] = acc[i];
      }
      for (int64_t m = std::max(a, b); m < e1; ++m) o[2 * m + 1] = adj_odd_one(g, on, tp, m);
    }
  });
}

template void hb_decimate<float>(const float*, int64_t, int64_t, const std::vector<float>&,
                                 float*);
template void hb_decimate<double>(const double*, int64_t, int64_t, const std::vector<double>&,
                                  double*);
template void hb_decimate_adj<float>(const float*, int64_t, int64_t, const std::vector<float>&,
                                     float*);
template void hb_decimate_adj<double>(const double*, int64_t, int64_t,
                                      const std::vector<double>&, double*);

}  // namespace orvane::cpu
