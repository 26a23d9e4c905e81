// Short-row kernels: n = R1 * R2 as one Cooley-Tukey step. Input point
// R2*a + b goes to the radix-R1 butterfly of column b; its output k1 is
// twiddled by w^(k1*b) and goes with the other columns into the radix-R2
// butterfly of row k1, whose output k2 is point k1 + R1*k2.
#include "cpu/fft/short_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "cpu/fft/c2c.h"
#include "cpu/fft/row_passes.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

namespace {

constexpr int kMaxShort = 64;

// Point k of the VC rows starting at p (rows ld values of T apart) as one
// vector, and back.
inline cvec<double> load_rows(const double* p, int64_t ld) {
  return cvec<double>(_mm256_loadu2_m128d(p + ld, p));
}
inline void store_rows(double* p, int64_t ld, cvec<double> v) {
  _mm_storeu_pd(p, _mm256_castpd256_pd128(v.v));
  _mm_storeu_pd(p + ld, _mm256_extractf128_pd(v.v, 1));
}
inline cvec<float> load_rows(const float* p, int64_t ld) {
  const __m128 lo = _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))),
                                 reinterpret_cast<const __m64*>(p + ld));
  const __m128 hi =
      _mm_loadh_pi(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p + 2 * ld))),
                   reinterpret_cast<const __m64*>(p + 3 * ld));
  return cvec<float>(_mm256_set_m128(hi, lo));
}
inline void store_rows(float* p, int64_t ld, cvec<float> v) {
  const __m128 lo = _mm256_castps256_ps128(v.v), hi = _mm256_extractf128_ps(v.v, 1);
  _mm_storel_pi(reinterpret_cast<__m64*>(p), lo);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + ld), lo);
  _mm_storel_pi(reinterpret_cast<__m64*>(p + 2 * ld), hi);
  _mm_storeh_pi(reinterpret_cast<__m64*>(p + 3 * ld), hi);
}

// The butterflies of the row engine, with radix 1 (a copy) and radix 8.
template <typename T, int R, bool INV>
inline void dft(const cvec<T>* x, cvec<T>* y) {
  const auto im = cvec<T>::imask(INV);
  if constexpr (R == 1) {
    y[0] = x[0];
  } else if constexpr (R == 8) {
    radix8_first_bf<T>(x, y, im, INV);
  } else {
    Butterfly<T, R>{im, INV}(x, y);
  }
}

// Twiddles of one length: for k1*R2 + b, the cosine and the sine of
// w^(k1*b) in every lane.
template <typename T>
struct ShortTw {
  alignas(32) T c[kMaxShort][8];
  alignas(32) T s[kMaxShort][8];
};

template <typename T, int R1, int R2, bool INV>
void kernel(const T* x, T* y, int64_t ldx, int64_t ldy, T scale, const ShortTw<T>& tw) {
  using V = cvec<T>;
  V t[R1 * R2];
  for (int b = 0; b < R2; ++b) {
    V g[R1], o[R1];
    for (int a = 0; a < R1; ++a) g[a] = load_rows(x + 2 * (R2 * a + b), ldx);
    dft<T, R1, INV>(g, o);
    for (int k1 = 0; k1 < R1; ++k1)
      t[k1 * R2 + b] = (k1 && b) ? V::cmul(o[k1], tw.c[k1 * R2 + b], tw.s[k1 * R2 + b]) : o[k1];
  }
  for (int k1 = 0; k1 < R1; ++k1) {
    V o[R2];
    dft<T, R2, INV>(t + k1 * R2, o);
    for (int k2 = 0; k2 < R2; ++k2)
      store_rows(y + 2 * (k1 + R1 * k2), ldy, INV ? o[k2].scaled(scale) : o[k2]);
  }
}

template <typename T>
using Kernel = void (*)(const T*, T*, int64_t, int64_t, T, const ShortTw<T>&);

// Radix pairs per length: the first butterfly as large as the length allows.
bool split_of(int n, int& r1, int& r2) {
  static const int kFirst[] = {8, 4, 5, 7, 3, 2};
  if (n < 2 || n > kMaxShort) return false;
  for (int a : kFirst) {
    if (n % a) continue;
    const int b = n / a;
    if (b == 1 || b == 2 || b == 3 || b == 4 || b == 5 || b == 7 || b == 8) {
      r1 = a;
      r2 = b;
      return true;
    }
  }
  return false;
}

template <typename T, int R1, bool INV>
Kernel<T> pick2(int r2) {
  switch (r2) {
    case 1: return kernel<T, R1, 1, INV>;
    case 2: return kernel<T, R1, 2, INV>;
    case 3: return kernel<T, R1, 3, INV>;
    case 4: return kernel<T, R1, 4, INV>;
    case 5: return kernel<T, R1, 5, INV>;
    case 7: return kernel<T, R1, 7, INV>;
    default: return kernel<T, R1, 8, INV>;
  }
}

template <typename T, bool INV>
Kernel<T> pick(int r1, int r2) {
  switch (r1) {
    case 2: return pick2<T, 2, INV>(r2);
    case 3: return pick2<T, 3, INV>(r2);
    case 4: return pick2<T, 4, INV>(r2);
    case 5: return pick2<T, 5, INV>(r2);
    case 7: return pick2<T, 7, INV>(r2);
    default: return pick2<T, 8, INV>(r2);
  }
}

}  // namespace

bool short_rows_ok(int n) {
  int r1, r2;
  return split_of(n, r1, r2);
}

template <typename T>
void short_rows_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  using C = std::complex<T>;
  constexpr int VC = cvec<T>::VC;
  int r1 = 0, r2 = 0;
  split_of(n, r1, r2);
  const Kernel<T> k = inverse ? pick<T, true>(r1, r2) : pick<T, false>(r1, r2);
  ShortTw<T> tw;
  const std::complex<double>* w = twiddle_cache(n).data();
  for (int a = 0; a < r1; ++a)
    for (int b = 0; b < r2; ++b) {
      const std::complex<double> v = w[(a * b) % n];
      for (int l = 0; l < 8; ++l) {
        tw.c[a * r2 + b][l] = T(v.real());
        tw.s[a * r2 + b][l] = T(inverse ? -v.imag() : v.imag());
      }
    }
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  // Short rows are written through the caches unless the switch says
  // otherwise: measured, plain stores keep pace with the loads here and
  // streaming ones do not.
  nt_hint().store(false, std::memory_order_relaxed);
  const bool nt = nt_stores_on();

  const int64_t ld = 2 * int64_t(n);
  // A block of rows is about 4 KiB of output: non-temporal stores leave
  // from it as whole vectors, one fence per block.
  const int per_block = std::max(1, int(4096 / (VC * n * int64_t(sizeof(C)))));
  const int64_t block_rows = int64_t(per_block) * VC;
  run_tile_groups((rows + block_rows - 1) / block_rows, int(block_rows), n, [&](int64_t blk) {
    const int64_t r0 = blk * block_rows;
    const int64_t nr = std::min(block_rows, rows - r0);
    alignas(64) T out[2 * 4096 / sizeof(C) + 2 * VC * kMaxShort];
    for (int64_t r = 0; r < nr; r += VC) {
      const T* xg = reinterpret_cast<const T*>(x + (r0 + r) * n);
      T* yg = nt ? out + r * ld : reinterpret_cast<T*>(y + (r0 + r) * n);
      if (r + VC <= nr) {
        k(xg, yg, ld, ld, scale, tw);
        continue;
      }
      // The last rows (fewer than VC) go through a padded block.
      alignas(64) T in[2 * VC * kMaxShort];
      alignas(64) T tail[2 * VC * kMaxShort];
      const int nv = int(nr - r);
      std::memcpy(in, xg, sizeof(C) * size_t(nv) * n);
      std::memset(in + ld * nv, 0, sizeof(C) * size_t(VC - nv) * n);
      k(in, tail, ld, ld, scale, tw);
      std::memcpy(yg, tail, sizeof(C) * size_t(nv) * n);
    }
    if (nt) {
      tile::copy_block(out, y + r0 * n, sizeof(C) * size_t(nr) * n, nt);
      _mm_sfence();
    }
  });
}

template void short_rows_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t,
                                    int, bool);
template void short_rows_c2c<double>(const std::complex<double>*, std::complex<double>*,
                                     int64_t, int, bool);

}  // namespace orvane::cpu_engine
