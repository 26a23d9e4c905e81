#include "cpu/fft/real_bluestein.h"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/once_cache.h"
#include "cpu/fft/real_bluestein_passes.h"
#include "cpu/fft/row_sweeps.h"

namespace orvane::cpu_engine {

namespace {

constexpr double kPi = 3.141592653589793;
// Chirp values past the row (zeros): a vector from the row's last point on.
constexpr int kChirpPad = 8;

// Whether the transforms of plan pl (M points) run with the fused passes:
// a first pass of 4, 8 or 16 points over whole column vectors, a last step
// that is a lone twiddled pass with its full table, and sweeps on the plain
// layout (no pieces, pads or staging).  Short rows keep the separate sweeps:
// with the fused passes rows of 101 points (M = 160) measured level in
// double and 8-12 % slower in float, rows of 401 (M = 640) 4 % faster to 3 %
// slower.
template <typename T>
bool fused_ok(const RowPlan<T>& pl, int M) {
  constexpr int VC = cvec<T>::VC;
  if (M < 1024 || M >= (1 << 15) || pl.pad.P != 0 || pl.steps.size() < 2) return false;
  const RowStep& f = pl.steps.front();
  const RowStep& l = pl.steps.back();
  const bool first = f.kind == RowStep::First && (f.r == 4 || f.r == 8 || f.r == 16) &&
                     (M / f.r) % VC == 0;
  const bool last = l.kind == RowStep::Single && l.Ls % VC == 0 && l.Ls * l.r == M &&
                    pl.powers_off == RowPlan<T>::kNoShift;
  return first && last;
}

// exp(i * s * pi * (k^2 mod 2n) / n), s = -1 or +1.
inline std::complex<double> chirp(int64_t k, int n, double s) {
  const int64_t k2 = (k * k) % (2 * static_cast<int64_t>(n));
  const double th = s * kPi * static_cast<double>(k2) / n;
  return {std::cos(th), std::sin(th)};
}

// The forward plan of M points for join_pass16: a 16-point first pass, one
// step of radix M/256, a 16-point step (4 x 4) over M/16 columns, where the
// inverse plan starts with a 16-point pass (that step's points); or null.
template <typename T>
const RowPlan<T>* join_plan(int M, const RowPlan<T>& pmi) {
  constexpr int VC = cvec<T>::VC;
  const int mid = M / 256;
  const bool fits = M % 256 == 0 && (mid == 2 || mid == 3 || mid == 4 || mid == 5 || mid == 6 ||
                                     mid == 7 || mid == 8);
  if (!fits || pmi.steps.front().r != 16 || (M / 16) % VC != 0) return nullptr;
  const RowPlan<T>& pl = row_plan_radices<T>(M, false, {16, mid, 16});
  const RowStep& l = pl.steps.back();
  const bool ok = pl.steps.size() == 3 && pl.pad.P == 0 && l.kind == RowStep::Fused &&
                  l.r == 4 && l.r2 == 4 && !l.derived && l.Ls * 16 == M;
  return ok ? &pl : nullptr;
}

// Forward: X_k = c_k sum_j (x_j c_j) conj(c_(k-j)) with c_k = exp(-i pi k^2/n);
// for k <= h = (n-1)/2 the filter is read at k - j in [-(n-1), h].
// Inverse: g_j = conj(c_j) sum_k (X_k conj(c_k)) c_(j-k) for k <= h, read at
// j - k in [-h, n-1]; the row is 2 Re g_j with bin 0 halved.  Both ranges
// span n + h points, which M covers without wrapping onto each other.
template <typename T>
std::unique_ptr<RealBluesteinPlan<T>> build(int n, bool inverse) {
  auto bp = std::make_unique<RealBluesteinPlan<T>>();
  const double s = inverse ? 1.0 : -1.0;
  // Zeros past the row, over the convolution's M points: the fused passes
  // read them beside inputs past the row's values.
  const int h = (n - 1) / 2;
  bp->n = n;
  bp->M = bluestein_len(int64_t(n) + h);
  const int M = bp->M;
  const size_t chn = 2 * size_t(std::max(M, n + kChirpPad)) + kTwSlack;
  bp->ch.assign(chn, T(0));
  if (inverse) bp->cho.assign(chn, T(0));
  for (int k = 0; k < n; ++k) {
    const std::complex<double> c = chirp(k, n, s);
    bp->ch[2 * k] = T(c.real());
    bp->ch[2 * k + 1] = T(c.imag());
    if (inverse) {
      bp->cho[2 * k] = T(c.real() * 2.0 / n);
      bp->cho[2 * k + 1] = T(c.imag() * 2.0 / n);
    }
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
  bp->F.resize(2 * size_t(M) + kTwSlack);
  const RowPlan<T>& pm = row_plan<T>(M, false);
  std::vector<T> s0(row_work_vals<T>(M), T(0)), s1(row_work_vals<T>(M), T(0));
  row_c2c<T>(f.data(), bp->F.data(), M, pm, false, static_cast<T>(1.0 / M), s0.data(),
             s1.data());
  bp->fused = fused_ok(row_plan<T>(M, false), M) && fused_ok(row_plan<T>(M, true), M);
  if (bp->fused) bp->pmj = join_plan<T>(M, row_plan<T>(M, true));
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

// The first pass of plan pl from src times cc (real_blue::first_pass_in).
template <bool REAL, typename T>
void first_pass(const RowPlan<T>& pl, int M, int used, const T* src, const T* cc, T* dst,
                bool inverse) {
  switch (pl.steps.front().r) {
    case 16: real_blue::first_pass_in<T, 16, REAL>(M, used, src, cc, dst, inverse); break;
    case 8: real_blue::first_pass_in<T, 8, REAL>(M, used, src, cc, dst, inverse); break;
    default: real_blue::first_pass_in<T, 4, REAL>(M, used, src, cc, dst, inverse); break;
  }
}

// Where the first pass of pl over an input of `used` points reads: up to
// there the input must be in place, the points past it zeros.
template <typename T>
int first_reach(const RowPlan<T>& pl, int M, int used) {
  return real_blue::first_pass_reach(M, pl.steps.front().r, used);
}

// The steps of pl after its first pass, from s1 on (where it wrote) to
// step `to`; returns where the last of them wrote (y for the plan's last).
template <typename T>
T* middle_steps(const RowPlan<T>& pl, int M, bool inverse, size_t to, T* y, T* s0, T* s1) {
  if (to <= 1) return s1;
  auto serial = [](int64_t units, auto&& fn) { fn(0, units); };
  const T* no_plain = nullptr;
  return run_steps(s1, y, M, pl, inverse, T(1), s0, s1, no_plain, 1, to, serial);
}

// The last pass of the inverse plan pl from src (real_blue::last_pass_to).
template <typename T, typename Out>
void last_pass(const RowPlan<T>& pl, const T* src, int need, const Out& out) {
  const RowStep& st = pl.steps.back();
  const T* tab = pl.tab.data() + st.off;
  switch (st.r) {
    case 2: real_blue::last_pass_to<T, 2>(src, st.Ls, tab, true, need, out); break;
    case 3: real_blue::last_pass_to<T, 3>(src, st.Ls, tab, true, need, out); break;
    case 4: real_blue::last_pass_to<T, 4>(src, st.Ls, tab, true, need, out); break;
    case 5: real_blue::last_pass_to<T, 5>(src, st.Ls, tab, true, need, out); break;
    case 7: real_blue::last_pass_to<T, 7>(src, st.Ls, tab, true, need, out); break;
    default: real_blue::last_pass_to<T, 8>(src, st.Ls, tab, true, need, out); break;
  }
}

// The convolution once its forward transform's first pass is in s1: the
// rest of that transform into A, then the inverse, whose first pass takes
// the filter's multiply along and whose last pass hands each point read
// (p < need) to out.
template <typename T, typename Out>
void convolve_fused(const RealBluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                    const RowPlan<T>& pmi, int need, T* A, T* s0, T* s1, const Out& out) {
  const int M = bp.M;
  if (bp.pmj) {
    // The forward plan's first pass wrote s1, its middle step s0.
    const RowPlan<T>& pj = *bp.pmj;
    const T* w = middle_steps(pj, M, false, 2, A, s0, s1);
    real_blue::join_pass16(M, w, pj.tab.data() + pj.steps.back().off, bp.F.data(), s1);
  } else {
    middle_steps(pmf, M, false, pmf.steps.size(), A, s0, s1);
    first_pass<false>(pmi, M, M, A, bp.F.data(), s1, true);
  }
  const T* w = middle_steps(pmi, M, true, pmi.steps.size() - 1, A, s0, s1);
  last_pass(pmi, w, need, out);
}

// The outputs past the row's end: through a copy, out of line so that the
// last pass keeps its registers for the vectors inside the row.
template <typename T>
[[gnu::noinline]] void bins_tail_out(cvec<T> r, T* yo, int p, int nb) {
  alignas(32) T t[2 * cvec<T>::VC];
  r.store(t);
  std::copy(t, t + 2 * (nb - p), yo + 2 * p);
}

template <typename T>
[[gnu::noinline]] void row_tail_out(cvec<T> v, cvec<T> c, T* y, int p, int n) {
  alignas(16) T t[cvec<T>::VC];
  real_blue::store_real_of(v, c, t);
  std::copy(t, t + (n - p), y + p);
}

template <typename T>
void fwd_fused(const T* x, std::complex<T>* y, const RealBluesteinPlan<T>& bp,
               const RowPlan<T>& pmf, const RowPlan<T>& pmi, T* a, T* A, T* s0, T* s1) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const int n = bp.n, nb = (n + 1) / 2;
  const T* ch = bp.ch.data();
  // The row in a, zeros past it (the pass's loads run whole vectors).
  std::copy(x, x + n, a);
  const RowPlan<T>& pf = bp.pmj ? *bp.pmj : pmf;
  std::fill(a + n, a + first_reach(pf, bp.M, n), T(0));
  first_pass<true>(pf, bp.M, n, a, ch, s1, false);
  T* yo = reinterpret_cast<T*>(y);
  convolve_fused(bp, pmf, pmi, nb, A, s0, s1, [&](int p, V v) {
    const V r = real_blue::cmul_mem(v, ch + 2 * p);
    if (p + VC <= nb)
      r.store(yo + 2 * p);
    else
      bins_tail_out(r, yo, p, nb);
  });
  // A real row's bin 0 is real.
  yo[1] = T(0);
}

template <typename T>
void inv_fused(const std::complex<T>* X, T* y, const RealBluesteinPlan<T>& bp,
               const RowPlan<T>& pmf, const RowPlan<T>& pmi, T* a, T* A, T* s0, T* s1) {
  using V = cvec<T>;
  constexpr int VC = V::VC;
  const int n = bp.n, nb = (n + 1) / 2;
  const T* ch = bp.ch.data();
  const T* cho = bp.cho.data();
  const T* xi = reinterpret_cast<const T*>(X);
  // Bin 0 counts once in the row's sum over the full spectrum, which takes
  // twice the real part: it goes in halved, its imaginary part ignored.
  std::copy(xi, xi + 2 * nb, a);
  a[0] *= T(0.5);
  a[1] = T(0);
  const RowPlan<T>& pf = bp.pmj ? *bp.pmj : pmf;
  std::fill(a + 2 * nb, a + 2 * first_reach(pf, bp.M, nb), T(0));
  first_pass<false>(pf, bp.M, nb, a, ch, s1, false);
  convolve_fused(bp, pmf, pmi, n, A, s0, s1, [&](int p, V v) {
    if (p + VC <= n)
      real_blue::store_real_of(v, V::load(cho + 2 * p), y + p);
    else
      row_tail_out(v, V::load(cho + 2 * p), y, p, n);
  });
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
  if (bp.fused && !pooled) {
    fwd_fused(x, y, bp, pmf, pmi, a, A, s0, s1);
    return;
  }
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
  if (bp.fused && !pooled) {
    inv_fused(X, y, bp, pmf, pmi, a, A, s0, s1);
    return;
  }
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
