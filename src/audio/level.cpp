/*
 * Measures the peak magnitude and RMS of a float buffer with AVX and FMA. measure_level runs
 * level_kernel once over a short input, or once per part over a long one, then merges the parts by
 * taking the largest peak and adding the square sums. The square root and the division by n come
 * last, because RMS values of parts cannot simply be added.
 */
#include "audio/level.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/threadpool.h"

namespace orvane::audio {

namespace {
// Must stay a multiple of 16, the inner loop's step, or that loop would read past the block.
constexpr int64_t kBlock = 8192;
constexpr int64_t kParMin = 4194304;
constexpr int64_t kPartMin = 2097152;
}  // namespace

void level_kernel(const float* p, int64_t n, float* peak_out, double* sumsq_out) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  __m256 mx0 = _mm256_setzero_ps(), mx1 = _mm256_setzero_ps();
  double total = 0.0;
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    const float* b = p + i;
    for (int64_t k = 0; k < kBlock; k += 16) {
      __m256 x0 = _mm256_loadu_ps(b + k), x1 = _mm256_loadu_ps(b + k + 8);
      s0 = _mm256_fmadd_ps(x0, x0, s0);
      s1 = _mm256_fmadd_ps(x1, x1, s1);
      mx0 = _mm256_max_ps(mx0, _mm256_andnot_ps(sign, x0));
      mx1 = _mm256_max_ps(mx1, _mm256_andnot_ps(sign, x1));
    }
    // Folds 16 float lanes into one: each lane has taken only 512 squares, which limits float
    // rounding before the promotion to double.
    __m256 s = _mm256_add_ps(s0, s1);
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    total += static_cast<double>(_mm_cvtss_f32(h));
  }
  __m256 m = _mm256_max_ps(mx0, mx1);
  __m128 mh = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  mh = _mm_max_ps(mh, _mm_movehl_ps(mh, mh));
  mh = _mm_max_ss(mh, _mm_movehdup_ps(mh));
  float peak = _mm_cvtss_f32(mh);
  for (; i < n; ++i) {
    double x = static_cast<double>(p[i]);
    total += x * x;
    peak = std::max(peak, std::fabs(p[i]));
  }
  *peak_out = peak;
  *sumsq_out = total;
}

void measure_level(const float* p, int64_t n, double* peak_out, double* rms_out) {
  if (n <= 0) {
    *peak_out = 0.0;
    *rms_out = 0.0;
    return;
  }
  float peak = 0.0f;
  double sumsq = 0.0;
  int64_t parts = 1;
  // For 7,000,000 samples the quotient is 3, so at most three parts are made even with more
  // threads.
  if (n >= kParMin) parts = std::min<int64_t>(max_parallelism(), n / kPartMin);
  if (parts >= 2) {
    std::vector<float> pk(static_cast<size_t>(parts), 0.0f);
    std::vector<double> ss(static_cast<size_t>(parts), 0.0);
    parallel_for(parts, 1, [&](int64_t first, int64_t last) {
      for (int64_t s = first; s < last; ++s) {
        // Neighbouring parts share a bound, so no sample is skipped or counted twice: 7,000,000 in
        // 3 parts cuts at 2,333,333 and 4,666,666.
        int64_t a = s * n / parts, b = (s + 1) * n / parts;
        level_kernel(p + a, b - a, &pk[static_cast<size_t>(s)], &ss[static_cast<size_t>(s)]);
      }
    });
    for (int64_t s = 0; s < parts; ++s) {
      peak = std::max(peak, pk[static_cast<size_t>(s)]);
      sumsq += ss[static_cast<size_t>(s)];
    }
  } else {
    level_kernel(p, n, &peak, &sumsq);
  }
  *peak_out = static_cast<double>(peak);
  *rms_out = std::sqrt(sumsq / static_cast<double>(n));
}

}  // namespace orvane::audio
