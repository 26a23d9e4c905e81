/*
 * Computes DFTs of arbitrary length n through a circular convolution of a longer length M that the
 * row engine accepts. bluestein_plan builds and caches, per length and direction, the chirp and
 * the transformed filter. The row functions then multiply by the chirp, pad with zeros, transform
 * forward, multiply by the filter, transform back and apply the chirp again. The pooled variant
 * runs the same stages in the same order, with each one divided into ranges.
 */
#include "cpu/fft/bluestein.h"

#include "cpu/fft/c2c.h"

#include "cpu/fft/once_cache.h"
#include "cpu/fft/pool.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace orvane::cpu_engine {

int bluestein_M(int n) {
  // 2n - 1 in 64 bits: for n above 2^29 the power of two would not fit an int.
  const int64_t need = 2 * static_cast<int64_t>(n) - 1;
  // For n = 9, need is 17 and M becomes 32.
  int64_t M = 16;
  while (M < need) M *= 2;
  if (M > INT_MAX) throw std::length_error("FFT length too large for the Bluestein transform");
  return static_cast<int>(M);
}

int bluestein_len(int64_t need) {
  // Starts at need rounded up to a multiple of 4 and tries every fourth length: 2857 starts at
  // 2860 and ends at 2880.
  int64_t M = std::max<int64_t>(16, (need + 3) / 4 * 4);
  for (; M <= INT_MAX; M += 4)
    if (row_engine_ok(static_cast<int>(M))) return static_cast<int>(M);
  throw std::length_error("FFT length too large for the Bluestein transform");
}

namespace {

constexpr double kTwoPi = 6.283185307179586;

// exp(i * s * pi * (k^2 mod 2n) / n) with s = -1 or +1 (as s*2pi * 0.5).
inline void chirp(int64_t k, int n, double s2pi, double inv_n, double& c, double& s) {
  // The chirp repeats when k^2 grows by 2n, so the reduction keeps the angle below one turn and
  // cos and sin accurate for large k. With n = 5 and k = 4, 16 becomes 6 and the angle 6*pi/5.
  const int64_t k2 = (k * k) % (2 * static_cast<int64_t>(n));
  const double th = static_cast<double>(k2) * s2pi * 0.5 * inv_n;
  c = std::cos(th);
  s = std::sin(th);
}

// Rests on the identity 2jk = j^2 + k^2 - (k-j)^2, which turns the DFT into a chirp product, a
// convolution with the conjugate chirp and another chirp product.
template <typename T>
std::unique_ptr<BluesteinPlan<T>> build(int n, bool inverse) {
  auto bp = std::make_unique<BluesteinPlan<T>>();
  bp->n = n;
  // At least 2n - 1 points keep the wrapped part of the convolution out of the first n outputs.
  bp->M = bluestein_len(2 * static_cast<int64_t>(n) - 1);
  const int M = bp->M;
  const double sc = inverse ? kTwoPi : -kTwoPi;  // chirp sign
  const double inv_n = 1.0 / n;
  bp->bch.resize(2 * static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    double c, s;
    chirp(k, n, sc, inv_n, c, s);
    bp->bch[2 * k] = static_cast<T>(c);
    bp->bch[2 * k + 1] = static_cast<T>(s);
  }
  std::vector<T> f(2 * static_cast<size_t>(M), T(0));
  f[0] = T(1);
  for (int m = 1; m < n; ++m) {
    double c, s;
    // The opposite sign gives the conjugate chirp, which is the filter.
    chirp(m, n, -sc, inv_n, c, s);
    // The filter is even, and its negative lags wrap to the end of the row: with n = 5 and M = 16
    // they fill 12 to 15, the positive ones 1 to 4, and 5 to 11 stay zero.
    f[2 * m] = f[2 * (M - m)] = static_cast<T>(c);
    f[2 * m + 1] = f[2 * (M - m) + 1] = static_cast<T>(s);
  }
  bp->F.resize(2 * static_cast<size_t>(M));
  const RowPlan<T>& pm = row_plan<T>(M, false);
  std::vector<T> s0(row_work_vals<T>(M), T(0)), s1(row_work_vals<T>(M), T(0));
  // Forward for both directions; the direction of the DFT lies only in the chirp's sign.
  row_c2c<T>(f.data(), bp->F.data(), M, pm, false, T(1), s0.data(), s1.data());
  return bp;
}

// p*q with one fused multiply-add per part.
template <typename T>
inline void cmul(T pr, T pi, T qr, T qi, T& rr, T& ri) {
  // The operands are passed by value, so rr and ri may refer to the very elements they came from,
  // as the in-place filter product needs.
  rr = std::fma(pr, qr, -(pi * qi));
  ri = std::fma(pr, qi, pi * qr);
}

}  // namespace

template <typename T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse) {
  static OnceCache<int64_t, BluesteinPlan<T>> cache;
  // The low bit of the key holds the direction: n = 5 uses 10 forward and 11 inverse.
  return cache.get(2 * static_cast<int64_t>(n) + (inverse ? 1 : 0),
                   [=] { return build<T>(n, inverse); });
}

// pmf and pmi must be the forward and inverse plans for length bp.M. The input is consumed before
// y is written, which is what lets x and y be the same row.
template <typename T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                   const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1) {
  const int n = bp.n, M = bp.M;
  const T* ch = bp.bch.data();
  for (int k = 0; k < n; ++k)
    cmul(x[2 * k], x[2 * k + 1], ch[2 * k], ch[2 * k + 1], a[2 * k], a[2 * k + 1]);
  // The buffer must be cleared for each row, because the inverse transform below leaves its output
  // in all of a.
  for (size_t i = 2 * static_cast<size_t>(n); i < 2 * static_cast<size_t>(M); ++i) a[i] = T(0);
  row_c2c<T>(a, A, M, pmf, false, T(1), s0, s1);
  const T* F = bp.F.data();
  for (int m = 0; m < M; ++m) {
    T r, i;
    cmul(A[2 * m], A[2 * m + 1], F[2 * m], F[2 * m + 1], r, i);
    A[2 * m] = r;
    A[2 * m + 1] = i;
  }
  // The factor 1/M undoes the gain of the forward and inverse pair; finalscale is applied
  // separately at the end.
  row_c2c<T>(A, a, M, pmi, true, static_cast<T>(1.0 / M), s0, s1);
  for (int k = 0; k < n; ++k) {
    T r, i;
    cmul(a[2 * k], a[2 * k + 1], ch[2 * k], ch[2 * k + 1], r, i);
    y[2 * k] = finalscale * r;
    y[2 * k + 1] = finalscale * i;
  }
}

template <typename T>
void bluestein_row_pooled(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                          const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1) {
  const int n = bp.n, M = bp.M;
  const T* ch = bp.bch.data();
  const T* F = bp.F.data();
  // One job per full 16384 points, at least one: M = 65536 gives 4.
  const int64_t jobs = std::max(1, M / 16384);
  run_units(M, jobs, [&](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; ++k) {
      // Copying and padding share one loop over M, so a range may straddle n and the test is made
      // per point.
      if (k < n) {
        cmul(x[2 * k], x[2 * k + 1], ch[2 * k], ch[2 * k + 1], a[2 * k], a[2 * k + 1]);
      } else {
        a[2 * k] = T(0);
        a[2 * k + 1] = T(0);
      }
    }
  });
  row_c2c_pooled<T>(a, A, M, pmf, false, T(1), s0, s1);
  run_units(M, jobs, [&](int64_t lo, int64_t hi) {
    for (int64_t m = lo; m < hi; ++m) {
      T r, i;
      cmul(A[2 * m], A[2 * m + 1], F[2 * m], F[2 * m + 1], r, i);
      A[2 * m] = r;
      A[2 * m + 1] = i;
    }
  });
  row_c2c_pooled<T>(A, a, M, pmi, true, static_cast<T>(1.0 / M), s0, s1);
  // Only the first n points carry the result; the rest of a is discarded.
  run_units(n, jobs, [&](int64_t lo, int64_t hi) {
    for (int64_t k = lo; k < hi; ++k) {
      T r, i;
      cmul(a[2 * k], a[2 * k + 1], ch[2 * k], ch[2 * k + 1], r, i);
      y[2 * k] = finalscale * r;
      y[2 * k + 1] = finalscale * i;
    }
  });
}

template const BluesteinPlan<float>& bluestein_plan<float>(int, bool);
template const BluesteinPlan<double>& bluestein_plan<double>(int, bool);
template void bluestein_row<float>(const float*, float*, const BluesteinPlan<float>&,
                                   const RowPlan<float>&, const RowPlan<float>&, float,
                                   float*, float*, float*, float*);
template void bluestein_row<double>(const double*, double*, const BluesteinPlan<double>&,
                                    const RowPlan<double>&, const RowPlan<double>&, double,
                                    double*, double*, double*, double*);
template void bluestein_row_pooled<float>(const float*, float*, const BluesteinPlan<float>&,
                                          const RowPlan<float>&, const RowPlan<float>&, float,
                                          float*, float*, float*, float*);
template void bluestein_row_pooled<double>(const double*, double*, const BluesteinPlan<double>&,
                                           const RowPlan<double>&, const RowPlan<double>&,
                                           double, double*, double*, double*, double*);

}  // namespace orvane::cpu_engine
