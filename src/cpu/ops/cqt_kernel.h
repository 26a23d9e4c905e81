// Shared pieces of the constant-Q operations: the octave pyramid and the
// per-octave kernel in the form the projection loops read.
#pragma once
#include <immintrin.h>

#include <algorithm>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/host_pool.h"
#include "cpu/ops/cqt.h"

namespace orvane::cpu::cqt_detail {

// Level lengths and the decimated levels 1 ... count-1 of x (level 0 is x
// itself).  Only levels up to the highest one an octave reads are built:
// the others are never read and carry no gradient.
template <typename T>
struct Pyramid {
  std::vector<int64_t> lens;
  std::vector<HostBufT<T>> levels;  // from the host cache: reused across calls
  const T* x;
  int64_t B;

  Pyramid(const T* x_, int64_t B_, int64_t L, int n_levels, const std::vector<CqtOctaveHost>& octs,
          const std::vector<T>& taps);
  int count() const { return int(lens.size()); }
  const T* level(int l) const { return l == 0 ? x : levels[l].data(); }
};

// Number of levels the plan needs: one above its highest octave, at least 1.
inline int levels_used(int n_levels, const std::vector<CqtOctaveHost>& octs) {
  int top = 0;
  for (const auto& oc : octs) top = std::max(top, oc.level);
  return std::max(1, std::min(n_levels, top + 1));
}

template <typename T>
std::vector<T> taps_as(const double* taps64) {
  return std::vector<T>(taps64, taps64 + 65);
}

// Frames of an octave's padded level (slen + 2·(n_fft/2) samples); throws
// the framing error when the padded level is shorter than one frame.
int64_t octave_frames(int64_t slen, int n_fft, int hop);

// An octave's kernel as T with each row trimmed to its span of nonzero bins
// (filters are narrow in frequency) and every value doubled into an
// interleaved pair, so a row multiplies interleaved complex bins lane by lane:
// wr2 = (re, re), wi2 = (im, im) per bin.
template <typename T>
struct Kernel {
  int rows = 0, nb = 0;
  std::vector<int> lo, hi;   // span [lo, hi) of each row, in bins
  std::vector<T> wr2, wi2;   // rows x 2·nb

  Kernel(const CqtOctaveHost& oc);
  const T* r2(int r) const { return wr2.data() + size_t(r) * 2 * nb; }
  const T* i2(int r) const { return wi2.data() + size_t(r) * 2 * nb; }
};

// Lane helpers over one 256-bit register.
template <typename T>
struct Lanes;
template <>
struct Lanes<float> {
  using V = __m256;
  static constexpr int W = 8;
  static V zero() { return _mm256_setzero_ps(); }
  static V bcast(float v) { return _mm256_set1_ps(v); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
};
template <>
struct Lanes<double> {
  using V = __m256d;
  static constexpr int W = 4;
  static V zero() { return _mm256_setzero_pd(); }
  static V bcast(double v) { return _mm256_set1_pd(v); }
  static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
  static V load(const double* p) { return _mm256_loadu_pd(p); }
  static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
};

// (re, im) of Σ_k W_r[k]·S_f[k] over row r's span for F frames at once
// (frame f's interleaved bins at s + f·sstride, in values).  Even lanes of
// the first sum hold Re W·Re S, odd lanes Re W·Im S; of the second, Im W·Re S
// and Im W·Im S.
template <typename T, int F>
inline void project(const Kernel<T>& K, int r, const T* s, int64_t sstride, T* re, T* im) {
  using Ln = Lanes<T>;
  constexpr int W = Ln::W;
  const T* a2 = K.r2(r);
  const T* b2 = K.i2(r);
  const int v0 = 2 * K.lo[r], v1 = 2 * K.hi[r];
  typename Ln::V p[F], q[F];
  for (int f = 0; f < F; ++f) p[f] = q[f] = Ln::zero();
  int v = v0;
  for (; v + W <= v1; v += W) {
    const auto a = Ln::load(a2 + v), b = Ln::load(b2 + v);
    for (int f = 0; f < F; ++f) {
      const auto x = Ln::load(s + f * sstride + v);
      p[f] = Ln::fma(a, x, p[f]);
      q[f] = Ln::fma(b, x, q[f]);
    }
  }
  for (int f = 0; f < F; ++f) {
    alignas(32) T pv[W], qv[W];
    Ln::store(pv, p[f]);
    Ln::store(qv, q[f]);
    T rr = 0, ri = 0, ir = 0, ii = 0;
    for (int l = 0; l < W; l += 2) {
      rr += pv[l];
      ri += pv[l + 1];
      ir += qv[l];
      ii += qv[l + 1];
    }
    const T* sf = s + f * sstride;
    for (int u = v; u < v1; u += 2) {
      rr = std::fma(a2[u], sf[u], rr);
      ri = std::fma(a2[u], sf[u + 1], ri);
      ir = std::fma(b2[u], sf[u], ir);
      ii = std::fma(b2[u], sf[u + 1], ii);
    }
    re[f] = rr - ii;
    im[f] = ri + ir;
  }
}

}  // namespace orvane::cpu::cqt_detail
