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
// Values of T in the rows of one group of any kernel (at most four rows of
// at most 2 * kMaxShort + 2 values), and the output block of a job step.
constexpr int kMaxGroup = 4 * (2 * kMaxShort + 2);
constexpr int kBlockBytes = 4096;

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

// Real values: point k of the VC rows as (x, 0) values, and the real parts
// of a vector back to the rows.
inline cvec<double> load_real_rows(const double* p, int64_t ld) {
  return cvec<double>(_mm256_set_m128d(_mm_load_sd(p + ld), _mm_load_sd(p)));
}
inline void store_real_rows(double* p, int64_t ld, cvec<double> v) {
  _mm_store_sd(p, _mm256_castpd256_pd128(v.v));
  _mm_store_sd(p + ld, _mm256_extractf128_pd(v.v, 1));
}
inline cvec<float> load_real_rows(const float* p, int64_t ld) {
  const __m128 lo = _mm_movelh_ps(_mm_load_ss(p), _mm_load_ss(p + ld));
  const __m128 hi = _mm_movelh_ps(_mm_load_ss(p + 2 * ld), _mm_load_ss(p + 3 * ld));
  return cvec<float>(_mm256_set_m128(hi, lo));
}
inline void store_real_rows(float* p, int64_t ld, cvec<float> v) {
  const __m128 lo = _mm256_castps256_ps128(v.v), hi = _mm256_extractf128_ps(v.v, 1);
  _mm_store_ss(p, lo);
  _mm_store_ss(p + ld, _mm_movehl_ps(lo, lo));
  _mm_store_ss(p + 2 * ld, hi);
  _mm_store_ss(p + 3 * ld, _mm_movehl_ps(hi, hi));
}

// The real parts in the even lanes, zeros in the odd ones.
inline cvec<double> real_part(cvec<double> v) {
  return cvec<double>(_mm256_blend_pd(v.v, _mm256_setzero_pd(), 0xA));
}
inline cvec<float> real_part(cvec<float> v) {
  return cvec<float>(_mm256_blend_ps(v.v, _mm256_setzero_ps(), 0xAA));
}
// (re a, re b) from the even lanes of a and b.
inline cvec<double> even_pair(cvec<double> a, cvec<double> b) {
  return cvec<double>(_mm256_blend_pd(a.v, _mm256_movedup_pd(b.v), 0xA));
}
inline cvec<float> even_pair(cvec<float> a, cvec<float> b) {
  return cvec<float>(_mm256_blend_ps(a.v, _mm256_moveldup_ps(b.v), 0xAA));
}

// Twiddles of one length: for k1*R2 + b, the cosine and the sine of
// w^(k1*b) in every lane; for the real kernels of length 2n also the
// cosine and sine of exp(-2*pi*i*k/(2n)), k <= n.
template <typename T>
struct ShortTw {
  alignas(32) T c[kMaxShort][8];
  alignas(32) T s[kMaxShort][8];
  alignas(32) T hc[kMaxShort + 1][8];
  alignas(32) T hs[kMaxShort + 1][8];
  alignas(32) T hn[kMaxShort + 1][8];  // -hs
};

template <typename T>
void fill_tw(ShortTw<T>& tw, int r1, int r2, bool inverse, bool half) {
  const int n = r1 * r2;
  const std::complex<double>* w = twiddle_cache(n).data();
  for (int a = 0; a < r1; ++a)
    for (int b = 0; b < r2; ++b) {
      const std::complex<double> v = w[(a * b) % n];
      for (int l = 0; l < 8; ++l) {
        tw.c[a * r2 + b][l] = T(v.real());
        tw.s[a * r2 + b][l] = T(inverse ? -v.imag() : v.imag());
      }
    }
  if (!half) return;
  const std::complex<double>* w2 = twiddle_cache(2 * n).data();
  for (int k = 0; k <= n; ++k)
    for (int l = 0; l < 8; ++l) {
      tw.hc[k][l] = T(w2[k % (2 * n)].real());
      tw.hs[k][l] = T(w2[k % (2 * n)].imag());
      tw.hn[k][l] = -tw.hs[k][l];
    }
}

// The whole n-point DFT of x (natural order) into y (natural order).
template <typename T, int R1, int R2, bool INV>
inline void dft_whole(const cvec<T>* x, cvec<T>* y, const ShortTw<T>& tw) {
  using V = cvec<T>;
  V t[R1 * R2];
  for (int b = 0; b < R2; ++b) {
    V g[R1], o[R1];
    for (int a = 0; a < R1; ++a) g[a] = x[R2 * a + b];
    dft<T, R1, INV>(g, o);
    for (int k1 = 0; k1 < R1; ++k1)
      t[k1 * R2 + b] = (k1 && b) ? V::cmul(o[k1], tw.c[k1 * R2 + b], tw.s[k1 * R2 + b]) : o[k1];
  }
  for (int k1 = 0; k1 < R1; ++k1) {
    V o[R2];
    dft<T, R2, INV>(t + k1 * R2, o);
    for (int k2 = 0; k2 < R2; ++k2) y[k1 + R1 * k2] = o[k2];
  }
}

// Kernels: VC rows from x (rows ldx values of T apart) to y (ldy apart).
template <typename T>
using Kernel = void (*)(const T*, T*, int64_t, int64_t, T, const ShortTw<T>&);

enum class Kind { C2C, R2C, C2R, R2CHalf, C2RHalf };

template <typename T, int R1, int R2, Kind K, bool INV>
void kernel(const T* x, T* y, int64_t ldx, int64_t ldy, T scale, const ShortTw<T>& tw) {
  using V = cvec<T>;
  constexpr int N = R1 * R2;
  V in[N], out[N];
  if constexpr (K == Kind::C2C) {
    for (int k = 0; k < N; ++k) in[k] = load_rows(x + 2 * k, ldx);
    dft_whole<T, R1, R2, INV>(in, out, tw);
    for (int k = 0; k < N; ++k) store_rows(y + 2 * k, ldy, INV ? out[k].scaled(scale) : out[k]);
  } else if constexpr (K == Kind::R2C) {
    // Real rows of N values -> bins 0 .. N/2.
    for (int k = 0; k < N; ++k) in[k] = load_real_rows(x + k, ldx);
    dft_whole<T, R1, R2, false>(in, out, tw);
    for (int k = 0; k <= N / 2; ++k) store_rows(y + 2 * k, ldy, out[k]);
  } else if constexpr (K == Kind::C2R) {
    // Bins 0 .. N/2 -> their Hermitian extension -> real rows of N values.
    in[0] = real_part(load_rows(x, ldx));
    for (int k = 1; k <= N / 2; ++k) {
      in[k] = load_rows(x + 2 * k, ldx);
      if (2 * k == N) in[k] = real_part(in[k]);
      in[N - k] = in[k].conj();
    }
    dft_whole<T, R1, R2, true>(in, out, tw);
    for (int k = 0; k < N; ++k) store_real_rows(y + k, ldy, out[k].scaled(scale));
  } else if constexpr (K == Kind::R2CHalf) {
    // Real rows of 2N values as N complex values; the spectrum Z of those
    // is split into bins 0 .. N of the real rows:
    // X_k = (Z_k + conj Z_(N-k) - i w^k (Z_k - conj Z_(N-k))) / 2.
    for (int k = 0; k < N; ++k) in[k] = load_rows(x + 2 * k, ldx);
    dft_whole<T, R1, R2, false>(in, out, tw);
    const V zs = out[0].swapri();
    store_rows(y, ldy, real_part(out[0] + zs));
    store_rows(y + 2 * N, ldy, real_part(out[0] - zs));
    for (int k = 1; k < N; ++k) {
      const V czn = out[N - k].conj();
      const V a = out[k] + czn, d = out[k] - czn;
      const V wd = V::cmul(d, tw.hc[k], tw.hs[k]);
      store_rows(y + 2 * k, ldy, (a - wd.muli()).scaled(T(0.5)));
    }
  } else {
    // Bins 0 .. N of real rows of 2N values -> Z -> N complex values:
    // Z_k = (E + i*O) / 2 with E = X_k + conj X_(N-k), O = conj(w^k) (X_k - conj X_(N-k)).
    const V x0 = load_rows(x, ldx), xm = load_rows(x + 2 * N, ldx);
    in[0] = even_pair(x0 + xm, x0 - xm).scaled(T(0.5));
    for (int k = 1; k < N; ++k) {
      const V xk = load_rows(x + 2 * k, ldx), cxn = load_rows(x + 2 * (N - k), ldx).conj();
      const V e = xk + cxn, d = xk - cxn;
      // O = D * conj(w^k); Z_k = (E + i*O) / 2.
      const V o = V::cmul(d, tw.hc[k], tw.hn[k]);
      in[k] = (e + o.muli()).scaled(T(0.5));
    }
    dft_whole<T, R1, R2, true>(in, out, tw);
    for (int k = 0; k < N; ++k) store_rows(y + 2 * k, ldy, out[k].scaled(scale));
  }
}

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

template <typename T, int R1, Kind K, bool INV>
Kernel<T> pick2(int r2) {
  switch (r2) {
    case 1: return kernel<T, R1, 1, K, INV>;
    case 2: return kernel<T, R1, 2, K, INV>;
    case 3: return kernel<T, R1, 3, K, INV>;
    case 4: return kernel<T, R1, 4, K, INV>;
    case 5: return kernel<T, R1, 5, K, INV>;
    case 7: return kernel<T, R1, 7, K, INV>;
    default: return kernel<T, R1, 8, K, INV>;
  }
}

template <typename T, Kind K, bool INV>
Kernel<T> pick(int r1, int r2) {
  switch (r1) {
    case 2: return pick2<T, 2, K, INV>(r2);
    case 3: return pick2<T, 3, K, INV>(r2);
    case 4: return pick2<T, 4, K, INV>(r2);
    case 5: return pick2<T, 5, K, INV>(r2);
    case 7: return pick2<T, 7, K, INV>(r2);
    default: return pick2<T, 8, K, INV>(r2);
  }
}

// Runs k over the rows, VC at a time, rows ldx values of T apart in x and
// ldy apart in y. A job takes blocks of rows of about 4 KiB of output; with
// nt a block is written to a buffer first and leaves from there as whole
// non-temporal vectors, one fence per block. The last rows (fewer than VC)
// go through padded buffers.
template <typename T>
void run_rows(Kernel<T> k, const T* x, T* y, int64_t rows, int64_t ldx, int64_t ldy, int n,
              T scale, const ShortTw<T>& tw, bool nt) {
  constexpr int VC = cvec<T>::VC;
  const int per_block = int(std::max<int64_t>(1, (4096 / int64_t(sizeof(T))) / (VC * ldy)));
  const int64_t block_rows = int64_t(per_block) * VC;
  run_tile_groups((rows + block_rows - 1) / block_rows, int(block_rows), n, [&](int64_t blk) {
    const int64_t r0 = blk * block_rows;
    const int64_t nr = std::min(block_rows, rows - r0);
    alignas(64) T out[kBlockBytes / sizeof(T) + kMaxGroup];
    for (int64_t r = 0; r < nr; r += VC) {
      const T* xg = x + (r0 + r) * ldx;
      T* yg = nt ? out + r * ldy : y + (r0 + r) * ldy;
      if (r + VC <= nr) {
        k(xg, yg, ldx, ldy, scale, tw);
        continue;
      }
      alignas(64) T in[kMaxGroup];
      alignas(64) T tail[kMaxGroup];
      const int nv = int(nr - r);
      std::memcpy(in, xg, sizeof(T) * size_t(nv * ldx));
      std::memset(in + nv * ldx, 0, sizeof(T) * size_t((VC - nv) * ldx));
      k(in, tail, ldx, ldy, scale, tw);
      std::memcpy(yg, tail, sizeof(T) * size_t(nv * ldy));
    }
    if (nt) {
      tile::copy_block(out, y + r0 * ldy, sizeof(T) * size_t(nr * ldy), true);
      _mm_sfence();
    }
  });
}

}  // namespace

bool short_rows_ok(int n) {
  int r1, r2;
  return split_of(n, r1, r2);
}

template <typename T>
void short_rows_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  int r1 = 0, r2 = 0;
  split_of(n, r1, r2);
  const Kernel<T> k =
      inverse ? pick<T, Kind::C2C, true>(r1, r2) : pick<T, Kind::C2C, false>(r1, r2);
  ShortTw<T> tw;
  fill_tw(tw, r1, r2, inverse, false);
  // Short rows are written through the caches unless the switch says
  // otherwise: measured, plain stores keep pace with the loads here and
  // streaming ones do not.
  nt_hint().store(false, std::memory_order_relaxed);
  const int64_t ld = 2 * int64_t(n);
  run_rows<T>(k, reinterpret_cast<const T*>(x), reinterpret_cast<T*>(y), rows, ld, ld, n,
              inverse ? static_cast<T>(1.0 / n) : T(1), tw, nt_stores_on());
}

bool short_real_ok(int n) {
  return n % 2 ? short_rows_ok(n) : short_rows_ok(n / 2);
}

template <typename T>
void short_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int r1 = 0, r2 = 0;
  split_of(m, r1, r2);
  ShortTw<T> tw;
  fill_tw(tw, r1, r2, false, n % 2 == 0);
  const Kernel<T> k = n % 2 ? pick<T, Kind::R2C, false>(r1, r2)
                            : pick<T, Kind::R2CHalf, false>(r1, r2);
  run_rows<T>(k, x, reinterpret_cast<T*>(y), rows, n, 2 * int64_t(n / 2 + 1), n, T(1), tw,
              false);
}

template <typename T>
void short_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const int m = n % 2 ? n : n / 2;
  int r1 = 0, r2 = 0;
  split_of(m, r1, r2);
  ShortTw<T> tw;
  fill_tw(tw, r1, r2, true, n % 2 == 0);
  const Kernel<T> k = n % 2 ? pick<T, Kind::C2R, true>(r1, r2)
                            : pick<T, Kind::C2RHalf, true>(r1, r2);
  run_rows<T>(k, reinterpret_cast<const T*>(X), y, rows, 2 * int64_t(n / 2 + 1), n, n,
              static_cast<T>(1.0 / m), tw, false);
}

template void short_rows_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t,
                                    int, bool);
template void short_rows_c2c<double>(const std::complex<double>*, std::complex<double>*,
                                     int64_t, int, bool);
template void short_rows_rfft<float>(const float*, std::complex<float>*, int64_t, int);
template void short_rows_rfft<double>(const double*, std::complex<double>*, int64_t, int);
template void short_rows_irfft<float>(const std::complex<float>*, float*, int64_t, int);
template void short_rows_irfft<double>(const std::complex<double>*, double*, int64_t, int);

}  // namespace orvane::cpu_engine
