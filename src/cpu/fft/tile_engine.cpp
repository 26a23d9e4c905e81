// Pass driver and lane gather of the tile engine.
#include "cpu/fft/tile_engine.h"

#include <immintrin.h>

#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

// Row pointers of a group; lanes past the last valid row repeat it.
template <class C, int V>
inline void lane_rows(const C* x, int64_t row0, int nv, int n, const C* (&rp)[V]) {
  for (int v = 0; v < V; ++v) rp[v] = x + (row0 + (v < nv ? v : nv - 1)) * int64_t(n);
}

// Asks for the rows of the next group while this one is gathered: a group
// of short rows is one contiguous block, and its loads would otherwise wait
// on memory one after the other.
template <class C, int V>
inline void prefetch_next(const C* x, int64_t row0, int nv, int n) {
  if (nv < V) return;
  const char* p = reinterpret_cast<const char*>(x + (row0 + V) * int64_t(n));
  const int64_t bytes = int64_t(V) * n * int64_t(sizeof(C));
  const int64_t lim = bytes < 16384 ? bytes : 16384;
  for (int64_t b = 0; b < lim; b += 64) _mm_prefetch(p + b, _MM_HINT_T0);
}

// 4x4 transpose of 64-bit elements: out[j][i] = in[i][j].
inline void transpose4(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d* c) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  c[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
  c[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
  c[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
  c[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

}  // namespace

void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar, double* ai) {
  constexpr int V = 8;
  const std::complex<double>* rp[V];
  lane_rows<std::complex<double>, V>(x, row0, nv, n, rp);
  prefetch_next<std::complex<double>, V>(x, row0, nv, n);
  int64_t k = 0;
  // Two points of four rows at a time: rows hold (re k, im k, re k+1, im k+1).
  for (; k + 2 <= n; k += 2) {
    for (int g = 0; g < V; g += 4) {
      __m256d c[4];
      transpose4(_mm256_loadu_pd(reinterpret_cast<const double*>(rp[g] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 1] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 2] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 3] + k)), c);
      _mm256_storeu_pd(ar + k * V + g, c[0]);
      _mm256_storeu_pd(ai + k * V + g, c[1]);
      _mm256_storeu_pd(ar + (k + 1) * V + g, c[2]);
      _mm256_storeu_pd(ai + (k + 1) * V + g, c[3]);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < V; ++v) {
      ar[k * V + v] = rp[v][k].real();
      ai[k * V + v] = rp[v][k].imag();
    }
  }
}

void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar, float* ai) {
  constexpr int V = 16;
  const std::complex<float>* rp[V];
  lane_rows<std::complex<float>, V>(x, row0, nv, n, rp);
  prefetch_next<std::complex<float>, V>(x, row0, nv, n);
  int64_t k = 0;
  // Four points of four rows at a time; a complex float is one 64-bit unit.
  for (; k + 4 <= n; k += 4) {
    for (int g = 0; g < V; g += 4) {
      __m256d c[4];
      transpose4(_mm256_loadu_pd(reinterpret_cast<const double*>(rp[g] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 1] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 2] + k)),
                 _mm256_loadu_pd(reinterpret_cast<const double*>(rp[g + 3] + k)), c);
      for (int j = 0; j < 4; ++j) {
        // c[j]: point k+j of rows g..g+3 as (re, im) pairs
        const __m256 p = _mm256_castpd_ps(c[j]);
        const __m128 lo = _mm256_castps256_ps128(p), hi = _mm256_extractf128_ps(p, 1);
        _mm_storeu_ps(ar + (k + j) * V + g, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(ai + (k + j) * V + g, _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));
      }
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < V; ++v) {
      ar[k * V + v] = rp[v][k].real();
      ai[k * V + v] = rp[v][k].imag();
    }
  }
}

template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch) {
  int cur = 0, Ls = 1;
  for (const int r : sched) {
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    switch (r) {
      case 2: tpass2<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 3: tpass3<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 4: tpass4<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 5: tpass5<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 7: tpass7<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 9: tpass9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 16: tpass16<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 25: tpass25<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 11:
      case 13:
        tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_tab<T>(r),
                               prime_scratch);
        break;
      default:
        if (r >= 17 && rader_ok(r))
          tpass_rader<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, rader_plan<T>(r, inverse),
                            prime_scratch);
        else
          tpass_prime<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_scratch);
    }
    cur = 1 - cur;
    Ls *= r;
  }
  return cur;
}

template int tile_fft<double, 8>(double*, double*, double*, double*, int, const std::vector<int>&,
                                  const std::complex<double>*, bool, std::vector<double>&);
template int tile_fft<float, 16>(float*, float*, float*, float*, int, const std::vector<int>&,
                                 const std::complex<double>*, bool, std::vector<float>&);

}  // namespace orvane::cpu_engine
