// Output stage of the tile path of fft_c2c: scales a finished tile and writes
// its valid lanes back as rows, past the caches when the output is large.
#include <immintrin.h>

#include "cpu/fft/c2c.h"
#include "cpu/fft/tile_io.h"

namespace orvane::cpu_engine {

namespace {

template <class T, int V>
void tile_out_impl(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n,
                   T scale) {
  const bool nt = nt_stores_on();
  std::complex<T>* rows[V];
  for (int v = 0; v < nv; ++v) rows[v] = y + (row0 + v) * int64_t(n);
  tile::scatter_complex(rr, ri, rows, nv, n, scale, scale, nt);
  if (nt) _mm_sfence();
}

}  // namespace

void tile_out(const double* rr, const double* ri, std::complex<double>* y, int64_t row0, int nv,
              int n, double scale) {
  tile_out_impl<double, 8>(rr, ri, y, row0, nv, n, scale);
}

void tile_out(const float* rr, const float* ri, std::complex<float>* y, int64_t row0, int nv,
              int n, float scale) {
  tile_out_impl<float, 16>(rr, ri, y, row0, nv, n, scale);
}

}  // namespace orvane::cpu_engine
