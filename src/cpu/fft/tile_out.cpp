// Output stage of the tile path of fft_c2c: scales a finished tile and writes
// its valid lanes back as rows, past the caches when the output is large.
#include <immintrin.h>

#include "cpu/fft/c2c.h"
#include "cpu/fft/tile_io.h"

namespace orvane::cpu_engine {

namespace {

template <class T, int V>
void tile_out_impl(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n,
                   T scale, int k0, int k1) {
  if (k1 < 0 || k1 > n) k1 = n;
  if (k0 >= k1) return;
  const bool nt = nt_stores_on();
  std::complex<T>* rows[V];
  for (int v = 0; v < nv; ++v) rows[v] = y + (row0 + v) * int64_t(n) + k0;
  tile::scatter_complex(rr + int64_t(k0) * V, ri + int64_t(k0) * V, rows, nv, k1 - k0, scale,
                        scale, nt);
  if (nt) _mm_sfence();
}

}  // namespace

void tile_out(const double* rr, const double* ri, std::complex<double>* y, int64_t row0, int nv,
              int n, double scale, int k0, int k1) {
  tile_out_impl<double, 8>(rr, ri, y, row0, nv, n, scale, k0, k1);
}

void tile_out(const float* rr, const float* ri, std::complex<float>* y, int64_t row0, int nv,
              int n, float scale, int k0, int k1) {
  tile_out_impl<float, 16>(rr, ri, y, row0, nv, n, scale, k0, k1);
}

}  // namespace orvane::cpu_engine
