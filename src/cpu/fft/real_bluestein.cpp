#include "cpu/fft/real_bluestein.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/once_cache.h"

namespace orvane::cpu_engine {

namespace {

constexpr double kPi = 3.141592653589793;

// exp(i * s * pi * (k^2 mod 2n) / n), s = -1 or +1.
inline std::complex<double> chirp(int64_t k, int n, double s) {
  const int64_t k2 = (k * k) % (2 * static_cast<int64_t>(n));
  const double th = s * kPi * static_cast<double>(k2) / n;
  return {std::cos(th), std::sin(th)};
}

// Forward: X_k = c_k sum_j (x_j c_j) conj(c_(k-j)) with c_k = exp(-i pi k^2/n);
// for k <= h = (n-1)/2 the filter is read at k - j in [-(n-1), h].
// Inverse: g_j = conj(c_j) sum_k (X_k conj(c_k)) c_(j-k) for k <= h, read at
// j - k in [-h, n-1]; the row is 2 Re g_j with bin 0 halved.  Both ranges
// span n + h points, which M covers without wrapping onto each other.
template <typename T>
std::unique_ptr<RealBluesteinPlan<T>> build(int n, bool inverse) {
  auto bp = std::make_unique<RealBluesteinPlan<T>>();
  const int h = (n - 1) / 2;
  bp->n = n;
  bp->M = bluestein_len(int64_t(n) + h);
  const int M = bp->M;
  const double s = inverse ? 1.0 : -1.0;
  bp->ch.resize(2 * size_t(n));
  for (int k = 0; k < n; ++k) {
    const std::complex<double> c = chirp(k, n, s);
    bp->ch[2 * k] = T(c.real());
    bp->ch[2 * k + 1] = T(c.imag());
  }
  // Filter index d >= 0 at d, d < 0 at M + d.
  const int neg = inverse ? h : n - 1, pos = inverse ? n - 1 : h;
  std::vector<T> f(2 * size_t(M), T(0));
  for (int d = -neg; d <= pos; ++d) {
    const std::complex<double> c = chirp(d < 0 ? -d : d, n, -s);
    const size_t at = size_t(d < 0 ? M + d : d);
    f[2 * at] = T(c.real());
    f[2 * at + 1] = T(c.imag());
  }
  bp->F.resize(2 * size_t(M));
  const RowPlan<T>& pm = row_plan<T>(M, false);
  std::vector<T> s0(row_work_vals<T>(M), T(0)), s1(row_work_vals<T>(M), T(0));
  row_c2c<T>(f.data(), bp->F.data(), M, pm, false, static_cast<T>(1.0 / M), s0.data(),
             s1.data());
  return bp;
}

template <typename T>
inline void cmul(T pr, T pi, T qr, T qi, T& rr, T& ri) {
  rr = std::fma(pr, qr, -(pi * qi));
  ri = std::fma(pr, qi, pi * qr);
}

// out[k] = p[k] * q[k] for `count` interleaved complex values (out may be p):
// two values (double) or four (float) per vector, the real parts by
// fmaddsub.
inline void cmul_run(const double* p, const double* q, double* out, int count) {
  int k = 0;
  for (; k + 2 <= count; k += 2) {
    const __m256d a = _mm256_loadu_pd(p + 2 * k), b = _mm256_loadu_pd(q + 2 * k);
    const __m256d t = _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_unpackhi_pd(b, b));
    _mm256_storeu_pd(out + 2 * k, _mm256_fmaddsub_pd(a, _mm256_movedup_pd(b), t));
  }
  for (; k < count; ++k) {
    double r, i;
    cmul(p[2 * k], p[2 * k + 1], q[2 * k], q[2 * k + 1], r, i);
    out[2 * k] = r;
    out[2 * k + 1] = i;
  }
}

inline void cmul_run(const float* p, const float* q, float* out, int count) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m256 a = _mm256_loadu_ps(p + 2 * k), b = _mm256_loadu_ps(q + 2 * k);
    const __m256 t = _mm256_mul_ps(_mm256_permute_ps(a, 0xB1), _mm256_movehdup_ps(b));
    _mm256_storeu_ps(out + 2 * k, _mm256_fmaddsub_ps(a, _mm256_moveldup_ps(b), t));
  }
  for (; k < count; ++k) {
    float r, i;
    cmul(p[2 * k], p[2 * k + 1], q[2 * k], q[2 * k + 1], r, i);
    out[2 * k] = r;
    out[2 * k + 1] = i;
  }
}

// out[k] = x[k] * c[k] for a real row x and `count` interleaved complex
// values c: each x[k] is spread over its complex pair by one permute, where
// the compiler's own vectorization of the loop shuffled every value through
// ten (a fifth of a 1009-point row's time).  The products are the scalar
// loop's to the bit.
inline void real_times_run(const double* x, const double* c, double* out, int count) {
  int k = 0;
  for (; k + 2 <= count; k += 2) {
    const __m256d xx = _mm256_permute4x64_pd(_mm256_castpd128_pd256(_mm_loadu_pd(x + k)), 0x50);
    _mm256_storeu_pd(out + 2 * k, _mm256_mul_pd(xx, _mm256_loadu_pd(c + 2 * k)));
  }
  for (; k < count; ++k) {
    out[2 * k] = x[k] * c[2 * k];
    out[2 * k + 1] = x[k] * c[2 * k + 1];
  }
}

inline void real_times_run(const float* x, const float* c, float* out, int count) {
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    const __m128 v = _mm_loadu_ps(x + k);
    const __m256 xx = _mm256_set_m128(_mm_unpackhi_ps(v, v), _mm_unpacklo_ps(v, v));
    _mm256_storeu_ps(out + 2 * k, _mm256_mul_ps(xx, _mm256_loadu_ps(c + 2 * k)));
  }
  for (; k < count; ++k) {
    out[2 * k] = x[k] * c[2 * k];
    out[2 * k + 1] = x[k] * c[2 * k + 1];
  }
}

// a (filled up to `used` complex values) -> a convolved with the filter.
template <typename T>
void convolve(T* a, int used, const RealBluesteinPlan<T>& bp, const RowPlan<T>& pmf,
              const RowPlan<T>& pmi, bool pooled, T* A, T* s0, T* s1) {
  const int M = bp.M;
  for (size_t i = 2 * size_t(used); i < 2 * size_t(M); ++i) a[i] = T(0);
  (pooled ? row_c2c_pooled<T> : row_c2c<T>)(a, A, M, pmf, false, T(1), s0, s1);
  cmul_run(A, bp.F.data(), A, M);
  (pooled ? row_c2c_pooled<T> : row_c2c<T>)(A, a, M, pmi, true, T(1), s0, s1);
}

}  // namespace

template <typename T>
const RealBluesteinPlan<T>& real_bluestein_plan(int n, bool inverse) {
  static OnceCache<int64_t, RealBluesteinPlan<T>> cache;
  return cache.get(2 * static_cast<int64_t>(n) + (inverse ? 1 : 0),
                   [=] { return build<T>(n, inverse); });
}

template <typename T>
void real_bluestein_fwd(const T* x, std::complex<T>* y, const RealBluesteinPlan<T>& bp,
                        const RowPlan<T>& pmf, const RowPlan<T>& pmi, bool pooled, T* a, T* A,
                        T* s0, T* s1) {
  const int n = bp.n, nb = (n + 1) / 2;
  const T* ch = bp.ch.data();
  real_times_run(x, ch, a, n);
  convolve(a, n, bp, pmf, pmi, pooled, A, s0, s1);
  T* yo = reinterpret_cast<T*>(y);
  cmul_run(a, ch, yo, nb);
  // A real row's bin 0 is real.
  yo[1] = T(0);
}

template <typename T>
void real_bluestein_inv(const std::complex<T>* X, T* y, const RealBluesteinPlan<T>& bp,
                        const RowPlan<T>& pmf, const RowPlan<T>& pmi, bool pooled, T* a, T* A,
                        T* s0, T* s1) {
  const int n = bp.n, nb = (n + 1) / 2;
  const T* ch = bp.ch.data();
  const T* xi = reinterpret_cast<const T*>(X);
  a[0] = T(0.5) * xi[0] * ch[0];
  a[1] = T(0.5) * xi[0] * ch[1];
  cmul_run(xi + 2, ch + 2, a + 2, nb - 1);
  convolve(a, nb, bp, pmf, pmi, pooled, A, s0, s1);
  const T sc = static_cast<T>(2.0 / n);
  for (int j = 0; j < n; ++j)
    y[j] = sc * std::fma(a[2 * j], ch[2 * j], -(a[2 * j + 1] * ch[2 * j + 1]));
}

template const RealBluesteinPlan<float>& real_bluestein_plan<float>(int, bool);
template const RealBluesteinPlan<double>& real_bluestein_plan<double>(int, bool);
#define ORVANE_REAL_BLUESTEIN(T)                                                              \
  template void real_bluestein_fwd<T>(const T*, std::complex<T>*, const RealBluesteinPlan<T>&, \
                                      const RowPlan<T>&, const RowPlan<T>&, bool, T*, T*, T*,  \
                                      T*);                                                     \
  template void real_bluestein_inv<T>(const std::complex<T>*, T*, const RealBluesteinPlan<T>&, \
                                      const RowPlan<T>&, const RowPlan<T>&, bool, T*, T*, T*,  \
                                      T*);
ORVANE_REAL_BLUESTEIN(float)
ORVANE_REAL_BLUESTEIN(double)
#undef ORVANE_REAL_BLUESTEIN

}  // namespace orvane::cpu_engine
