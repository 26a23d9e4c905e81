// Register transposes between rows and lane planes.
#include "cpu/fft/tile_io.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cpu/fft/tile_kernels.h"

namespace orvane::cpu_engine::tile {

namespace {

inline __m256d load4(const void* p) { return _mm256_loadu_pd(static_cast<const double*>(p)); }

// Both planes of a group at most this large stay in L1 while it is gathered.
constexpr int64_t kL1PlaneBytes = 32 * 1024;

// A point of four lanes as complex values: lo = (lane 0 | lane 2), hi =
// (lane 1 | lane 3), each half one (re, im) pair.
inline void pairs4(__m256d re, __m256d im, __m256d& lo, __m256d& hi) {
  lo = _mm256_unpacklo_pd(re, im);
  hi = _mm256_unpackhi_pd(re, im);
}

inline void store2(std::complex<double>* p, __m128d v) {
  _mm_storeu_pd(reinterpret_cast<double*>(p), v);
}

// Point k of lanes g..g+3 to rows[g..g+3] (only the first m < 4 of them
// when given).
template <int V>
inline void scatter_point4(const double* rr, const double* ri, __m256d vr, __m256d vi,
                           std::complex<double>* const* rows, int g, int64_t k, int m = 4) {
  __m256d lo, hi;
  pairs4(_mm256_mul_pd(vr, _mm256_loadu_pd(rr + k * V + g)),
         _mm256_mul_pd(vi, _mm256_loadu_pd(ri + k * V + g)), lo, hi);
  store2(rows[g] + k, _mm256_castpd256_pd128(lo));
  if (m > 1) store2(rows[g + 1] + k, _mm256_castpd256_pd128(hi));
  if (m > 2) store2(rows[g + 2] + k, _mm256_extractf128_pd(lo, 1));
  if (m > 3) store2(rows[g + 3] + k, _mm256_extractf128_pd(hi, 1));
}

template <int V>
void scatter_d(const double* rr, const double* ri, std::complex<double>* const* rows, int nv,
               int n, double sr, double si) {
  const __m256d vr = _mm256_set1_pd(sr), vi = _mm256_set1_pd(si);
  // One point of four lanes at a time: two shuffles make its four complex
  // values, and each goes out as a 16-byte store of one half (a 4x4
  // transpose of two points takes four shuffles a point, and the shuffles
  // bound this loop). Points outer, so that each plane line is read once.
  const int full = nv & ~3;
  for (int64_t k = 0; k < n; ++k)
    for (int g = 0; g < full; g += 4) scatter_point4<V>(rr, ri, vr, vi, rows, g, k);
  if (full < nv)
    for (int64_t k = 0; k < n; ++k) scatter_point4<V>(rr, ri, vr, vi, rows, full, k, nv - full);
}

// Two points of eight lanes (lanes 0-3 in the lower halves, 4-7 in the
// upper) as complex rows: c[j] holds points (k, k+1) of lane j in its lower
// half and of lane j + 4 in its upper one. Eight shuffles for 32 values.
inline void rows8(__m256 rk, __m256 ik, __m256 rk1, __m256 ik1, __m256* c) {
  const __m256d u0 = _mm256_castps_pd(_mm256_unpacklo_ps(rk, ik));
  const __m256d u1 = _mm256_castps_pd(_mm256_unpackhi_ps(rk, ik));
  const __m256d v0 = _mm256_castps_pd(_mm256_unpacklo_ps(rk1, ik1));
  const __m256d v1 = _mm256_castps_pd(_mm256_unpackhi_ps(rk1, ik1));
  c[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(u0, v0));
  c[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(u0, v0));
  c[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(u1, v1));
  c[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(u1, v1));
}

template <int V>
void scatter_f(const float* rr, const float* ri, std::complex<float>* const* rows, int nv, int n,
               float sr, float si) {
  const __m256 vr = _mm256_set1_ps(sr), vi = _mm256_set1_ps(si);
  int64_t k = 0;
  // Two points of eight lanes at a time; each lane's pair of points leaves
  // as one 16-byte half.
  for (; k + 2 <= n; k += 2) {
    for (int g = 0; g < nv; g += 8) {
      __m256 c[4];
      rows8(_mm256_mul_ps(vr, _mm256_loadu_ps(rr + k * V + g)),
            _mm256_mul_ps(vi, _mm256_loadu_ps(ri + k * V + g)),
            _mm256_mul_ps(vr, _mm256_loadu_ps(rr + (k + 1) * V + g)),
            _mm256_mul_ps(vi, _mm256_loadu_ps(ri + (k + 1) * V + g)), c);
      const int m = nv - g < 8 ? nv - g : 8;
      if (m == 8) {
        for (int j = 0; j < 4; ++j)
          _mm256_storeu2_m128(reinterpret_cast<float*>(rows[g + 4 + j] + k),
                              reinterpret_cast<float*>(rows[g + j] + k), c[j]);
        continue;
      }
      for (int j = 0; j < 4 && j < m; ++j)
        _mm_storeu_ps(reinterpret_cast<float*>(rows[g + j] + k), _mm256_castps256_ps128(c[j]));
      for (int j = 4; j < m; ++j)
        _mm_storeu_ps(reinterpret_cast<float*>(rows[g + j] + k),
                      _mm256_extractf128_ps(c[j - 4], 1));
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < nv; ++v) {
      rows[v][k] = std::complex<float>(sr * rr[k * V + v], si * ri[k * V + v]);
    }
  }
}

// Points two at a time (rows_pair), H::lanes rows at a time; an odd last
// point value by value.
template <class H, int V, class T>
void gather_pairs(const std::complex<T>* const* rp, int n, T* ar, T* ai) {
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    for (int g = 0; g < V; g += H::lanes) {
      H r0, i0, r1, i1;
      rows_pair(rp + g, k, r0, i0, r1, i1);
      r0.store(ar + k * V + g);
      i0.store(ai + k * V + g);
      r1.store(ar + (k + 1) * V + g);
      i1.store(ai + (k + 1) * V + g);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < V; ++v) {
      ar[k * V + v] = rp[v][k].real();
      ai[k * V + v] = rp[v][k].imag();
    }
  }
}

}  // namespace

void prefetch_block(const void* p, int64_t bytes) {
  const char* c = static_cast<const char*>(p);
  const int64_t lim = bytes < 16384 ? bytes : 16384;
  for (int64_t b = 0; b < lim; b += 64) _mm_prefetch(c + b, _MM_HINT_T0);
}

template <int V>
void gather_complex(const std::complex<double>* const* rp, int n, double* ar, double* ai) {
  if (2 * int64_t(n) * V * sizeof(double) <= kL1PlaneBytes) {
    // Planes in L1: the shuffles bound the loop, and one point of four rows
    // at a time (rows_one: two shuffles a point) takes the fewest. Points
    // outer: each plane line written whole. (The row pointers are copied so
    // that the compiler keeps them in registers across the stores.)
    const std::complex<double>* r[V];
    for (int v = 0; v < V; ++v) r[v] = rp[v];
    for (int64_t k = 0; k < n; ++k) {
      for (int g = 0; g < V; g += 4) {
        simd::v4d re, im;
        rows_one(r + g, k, re, im);
        re.store(ar + k * V + g);
        im.store(ai + k * V + g);
      }
    }
    return;
  }
  // Planes in L2: its traffic bounds the loop, and half as many loads (two
  // points of four rows, a 4x4 transpose) measured faster.
  gather_pairs<simd::v4d, V>(rp, n, ar, ai);
}

template <int V>
void gather_complex(const std::complex<float>* const* rp, int n, float* ar, float* ai) {
  // Two points of eight rows at a time: eight shuffles for 32 values.
  gather_pairs<simd::v8f, V>(rp, n, ar, ai);
}

template <int V>
void gather_real(const double* const* rp, int n, double* a) {
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int g = 0; g < V; g += 4) {
      __m256d c[4];
      transpose4(load4(rp[g] + k), load4(rp[g + 1] + k), load4(rp[g + 2] + k),
                 load4(rp[g + 3] + k), c);
      for (int j = 0; j < 4; ++j) _mm256_storeu_pd(a + (k + j) * V + g, c[j]);
    }
  }
  for (; k < n; ++k)
    for (int v = 0; v < V; ++v) a[k * V + v] = rp[v][k];
}

template <int V>
void gather_real(const float* const* rp, int n, float* a) {
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int g = 0; g < V; g += 4) {
      __m128 r0 = _mm_loadu_ps(rp[g] + k), r1 = _mm_loadu_ps(rp[g + 1] + k);
      __m128 r2 = _mm_loadu_ps(rp[g + 2] + k), r3 = _mm_loadu_ps(rp[g + 3] + k);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(a + k * V + g, r0);
      _mm_storeu_ps(a + (k + 1) * V + g, r1);
      _mm_storeu_ps(a + (k + 2) * V + g, r2);
      _mm_storeu_ps(a + (k + 3) * V + g, r3);
    }
  }
  for (; k < n; ++k)
    for (int v = 0; v < V; ++v) a[k * V + v] = rp[v][k];
}

namespace {

// Offsets (in lane vectors) of points k .. k+3 in decimated order, from
// subsequence sa, index si of point k; advances (sa, si) past them.
inline void decimated_offsets(int r, int q, int& sa, int64_t& si, int64_t (&off)[4]) {
  for (int j = 0; j < 4; ++j) {
    off[j] = int64_t(sa) * q + si;
    if (++sa == r) sa = 0, ++si;
  }
}

}  // namespace

template <int V>
void gather_real_decimated(const double* const* rp, int n, int r, int q, double* a) {
  int sa = 0;
  int64_t si = 0, k = 0;
  for (; k + 4 <= n; k += 4) {
    int64_t off[4];
    decimated_offsets(r, q, sa, si, off);
    for (int g = 0; g < V; g += 4) {
      __m256d c[4];
      transpose4(load4(rp[g] + k), load4(rp[g + 1] + k), load4(rp[g + 2] + k),
                 load4(rp[g + 3] + k), c);
      for (int j = 0; j < 4; ++j) _mm256_storeu_pd(a + off[j] * V + g, c[j]);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < V; ++v) a[(int64_t(sa) * q + si) * V + v] = rp[v][k];
    if (++sa == r) sa = 0, ++si;
  }
}

template <int V>
void gather_real_decimated(const float* const* rp, int n, int r, int q, float* a) {
  int sa = 0;
  int64_t si = 0, k = 0;
  for (; k + 4 <= n; k += 4) {
    int64_t off[4];
    decimated_offsets(r, q, sa, si, off);
    for (int g = 0; g < V; g += 4) {
      __m128 r0 = _mm_loadu_ps(rp[g] + k), r1 = _mm_loadu_ps(rp[g + 1] + k);
      __m128 r2 = _mm_loadu_ps(rp[g + 2] + k), r3 = _mm_loadu_ps(rp[g + 3] + k);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(a + off[0] * V + g, r0);
      _mm_storeu_ps(a + off[1] * V + g, r1);
      _mm_storeu_ps(a + off[2] * V + g, r2);
      _mm_storeu_ps(a + off[3] * V + g, r3);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < V; ++v) a[(int64_t(sa) * q + si) * V + v] = rp[v][k];
    if (++sa == r) sa = 0, ++si;
  }
}

namespace {

// Copies `bytes` (a multiple of 8) from the staging block to dst: with NT,
// as whole 32-byte non-temporal vectors where dst allows and 64-bit
// non-temporal words at the unaligned ends.
template <bool NT>
inline void copy_out(const char* src, char* dst, size_t bytes) {
  if (!NT) {
    __builtin_memcpy(dst, src, bytes);
    return;
  }
  size_t i = 0;
  for (; i < bytes && (reinterpret_cast<uintptr_t>(dst + i) & 31) != 0; i += 8)
    _mm_stream_si64(reinterpret_cast<long long*>(dst + i),
                    *reinterpret_cast<const long long*>(src + i));
  for (; i + 32 <= bytes; i += 32)
    _mm256_stream_pd(reinterpret_cast<double*>(dst + i),
                     _mm256_loadu_pd(reinterpret_cast<const double*>(src + i)));
  for (; i < bytes; i += 8)
    _mm_stream_si64(reinterpret_cast<long long*>(dst + i),
                    *reinterpret_cast<const long long*>(src + i));
}

// The transpose writes a few words to each of V rows in turn. Stores go out
// faster, and non-temporal ones fill whole cache lines, when every row's
// piece is written front to back instead: so the transpose fills a small
// staging block in L1 and each row's piece is then copied out in order.
// Rows of at most KW points go whole into the block; when they follow one
// another in memory, as the rows of a group mostly do, the block is their
// exact image and goes out in one sweep. Longer rows with plain stores are
// written straight from the transpose: through the caches, the copy through
// the block costs more than it saves.
template <bool NT, int V, class T, class Scatter>
void scatter_staged(const T* rr, const T* ri, std::complex<T>* const* rows, int nv, int n,
                    T sr, T si, Scatter plain) {
  using C = std::complex<T>;
  constexpr int KW = 32;             // longest row that goes whole into the block
  constexpr int KC = 128;            // points per chunk of a longer row
  constexpr int KL = 64 / sizeof(C);  // points per cache line
  constexpr int KS = KC + KL;        // staged points per row and chunk
  // Left uninitialised: the transpose writes every value that is copied out.
  alignas(64) T stage[2 * V * KS];
  C* base = reinterpret_cast<C*>(stage);
  C* srow[V];
  if (n <= KW) {
    bool joined = true;
    for (int v = 0; v < V; ++v) srow[v] = base + v * n;
    for (int v = 1; v < nv; ++v) joined = joined && rows[v] == rows[0] + int64_t(v) * n;
    plain(rr, ri, srow, nv, n, sr, si);
    if (joined) {
      copy_out<NT>(reinterpret_cast<const char*>(stage), reinterpret_cast<char*>(rows[0]),
                   size_t(nv) * n * sizeof(C));
    } else {
      for (int v = 0; v < nv; ++v)
        copy_out<NT>(reinterpret_cast<const char*>(srow[v]), reinterpret_cast<char*>(rows[v]),
                     size_t(n) * sizeof(C));
    }
    return;
  }
  if (!NT) {
    plain(rr, ri, rows, nv, n, sr, si);
    return;
  }
  // A chunk that ends inside a cache line leaves that line half written
  // until the next chunk, long after its write-combining buffer has gone
  // out; so each row's chunks end where its lines do. Row v's chunk at k0
  // covers points [lo(k0), lo(k0 + KC)) with lo(k) = k + shift[v] (0 for
  // k = 0, n at the end), which the transpose of points k0 .. k0+KS-1 holds.
  int shift[V];
  for (int v = 0; v < nv; ++v) {
    const uintptr_t off = reinterpret_cast<uintptr_t>(rows[v]) & 63;
    shift[v] = int(((64 - off) & 63) / sizeof(C));
    srow[v] = base + v * KS;
  }
  for (int v = nv; v < V; ++v) srow[v] = base + v * KS;
  for (int k0 = 0; k0 < n; k0 += KC) {
    const int kc = n - k0 < KS ? n - k0 : KS;
    plain(rr + int64_t(k0) * V, ri + int64_t(k0) * V, srow, nv, kc, sr, si);
    const bool last = k0 + KC >= n;
    for (int v = 0; v < nv; ++v) {
      const int lo = k0 == 0 ? 0 : std::min(n, k0 + shift[v]);
      const int hi = last ? n : std::min(n, k0 + KC + shift[v]);
      if (hi > lo)
        copy_out<NT>(reinterpret_cast<const char*>(srow[v] + (lo - k0)),
                     reinterpret_cast<char*>(rows[v] + lo), size_t(hi - lo) * sizeof(C));
    }
  }
}

}  // namespace

void copy_block(const void* src, void* dst, size_t bytes, bool nt) {
  if (nt)
    copy_out<true>(static_cast<const char*>(src), static_cast<char*>(dst), bytes);
  else
    copy_out<false>(static_cast<const char*>(src), static_cast<char*>(dst), bytes);
}

template <int V>
void scatter_complex(const double* rr, const double* ri, std::complex<double>* const* rows,
                     int nv, int n, double sr, double si, bool nt) {
  if (nt)
    scatter_staged<true, V>(rr, ri, rows, nv, n, sr, si, scatter_d<V>);
  else
    scatter_staged<false, V>(rr, ri, rows, nv, n, sr, si, scatter_d<V>);
}

template <int V>
void scatter_complex(const float* rr, const float* ri, std::complex<float>* const* rows, int nv,
                     int n, float sr, float si, bool nt) {
  if (nt)
    scatter_staged<true, V>(rr, ri, rows, nv, n, sr, si, scatter_f<V>);
  else
    scatter_staged<false, V>(rr, ri, rows, nv, n, sr, si, scatter_f<V>);
}

template <int V>
void scatter_real(const double* a, double* const* rows, int nv, int n, double s) {
  const __m256d vs = _mm256_set1_pd(s);
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int g = 0; g < nv; g += 4) {
      __m256d c[4];
      transpose4(_mm256_mul_pd(vs, _mm256_loadu_pd(a + k * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + (k + 1) * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + (k + 2) * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + (k + 3) * V + g)), c);
      const int m = nv - g < 4 ? nv - g : 4;
      for (int j = 0; j < m; ++j) _mm256_storeu_pd(rows[g + j] + k, c[j]);
    }
  }
  for (; k < n; ++k)
    for (int v = 0; v < nv; ++v) rows[v][k] = s * a[k * V + v];
}

template <int V>
void scatter_real(const float* a, float* const* rows, int nv, int n, float s) {
  const __m128 vs = _mm_set1_ps(s);
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int g = 0; g < nv; g += 4) {
      __m128 r0 = _mm_mul_ps(vs, _mm_loadu_ps(a + k * V + g));
      __m128 r1 = _mm_mul_ps(vs, _mm_loadu_ps(a + (k + 1) * V + g));
      __m128 r2 = _mm_mul_ps(vs, _mm_loadu_ps(a + (k + 2) * V + g));
      __m128 r3 = _mm_mul_ps(vs, _mm_loadu_ps(a + (k + 3) * V + g));
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 c[4] = {r0, r1, r2, r3};
      const int m = nv - g < 4 ? nv - g : 4;
      for (int j = 0; j < m; ++j) _mm_storeu_ps(rows[g + j] + k, c[j]);
    }
  }
  for (; k < n; ++k)
    for (int v = 0; v < nv; ++v) rows[v][k] = s * a[k * V + v];
}

template <int V>
void scatter_real_decimated(const double* a, int r, int q, double* const* rows, int nv, int n,
                            double s) {
  const __m256d vs = _mm256_set1_pd(s);
  int sa = 0;
  int64_t si = 0, k = 0;
  for (; k + 4 <= n; k += 4) {
    int64_t off[4];
    decimated_offsets(r, q, sa, si, off);
    for (int g = 0; g < nv; g += 4) {
      __m256d c[4];
      transpose4(_mm256_mul_pd(vs, _mm256_loadu_pd(a + off[0] * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + off[1] * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + off[2] * V + g)),
                 _mm256_mul_pd(vs, _mm256_loadu_pd(a + off[3] * V + g)), c);
      const int m = nv - g < 4 ? nv - g : 4;
      for (int j = 0; j < m; ++j) _mm256_storeu_pd(rows[g + j] + k, c[j]);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < nv; ++v) rows[v][k] = s * a[(int64_t(sa) * q + si) * V + v];
    if (++sa == r) sa = 0, ++si;
  }
}

template <int V>
void scatter_real_decimated(const float* a, int r, int q, float* const* rows, int nv, int n,
                            float s) {
  const __m128 vs = _mm_set1_ps(s);
  int sa = 0;
  int64_t si = 0, k = 0;
  for (; k + 4 <= n; k += 4) {
    int64_t off[4];
    decimated_offsets(r, q, sa, si, off);
    for (int g = 0; g < nv; g += 4) {
      __m128 r0 = _mm_mul_ps(vs, _mm_loadu_ps(a + off[0] * V + g));
      __m128 r1 = _mm_mul_ps(vs, _mm_loadu_ps(a + off[1] * V + g));
      __m128 r2 = _mm_mul_ps(vs, _mm_loadu_ps(a + off[2] * V + g));
      __m128 r3 = _mm_mul_ps(vs, _mm_loadu_ps(a + off[3] * V + g));
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      const __m128 c[4] = {r0, r1, r2, r3};
      const int m = nv - g < 4 ? nv - g : 4;
      for (int j = 0; j < m; ++j) _mm_storeu_ps(rows[g + j] + k, c[j]);
    }
  }
  for (; k < n; ++k) {
    for (int v = 0; v < nv; ++v) rows[v][k] = s * a[(int64_t(sa) * q + si) * V + v];
    if (++sa == r) sa = 0, ++si;
  }
}

#define ORVANE_TILE_IO(T, V)                                                                 \
  template void gather_complex<V>(const std::complex<T>* const*, int, T*, T*);               \
  template void gather_real<V>(const T* const*, int, T*);                                    \
  template void gather_real_decimated<V>(const T* const*, int, int, int, T*);                \
  template void scatter_complex<V>(const T*, const T*, std::complex<T>* const*, int, int, T, T, \
                                   bool);                                                    \
  template void scatter_real<V>(const T*, T* const*, int, int, T);                           \
  template void scatter_real_decimated<V>(const T*, int, int, T* const*, int, int, T);
ORVANE_TILE_IO(double, 4)
ORVANE_TILE_IO(double, 8)
ORVANE_TILE_IO(float, 8)
ORVANE_TILE_IO(float, 16)
#undef ORVANE_TILE_IO

}  // namespace orvane::cpu_engine::tile
