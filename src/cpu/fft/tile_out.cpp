// Output stage of the tile path of fft_c2c: scales a finished tile and writes
// its valid lanes back as rows, past the caches when the output is large.
#include <immintrin.h>

#include "cpu/fft/c2c.h"
#include "cpu/fft/tile_io.h"

namespace orvane::cpu_engine {

template <int V, class T>
void tile_out(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv, int n, T scale,
              int k0, int k1) {
  if (k1 < 0 || k1 > n) k1 = n;
  if (k0 >= k1) return;
  const bool nt = nt_stores_on();
  std::complex<T>* rows[V];
  for (int v = 0; v < nv; ++v) rows[v] = y + (row0 + v) * int64_t(n) + k0;
  tile::scatter_complex<V>(rr + int64_t(k0) * V, ri + int64_t(k0) * V, rows, nv, k1 - k0, scale,
                           scale, nt);
  if (nt) _mm_sfence();
}

template void tile_out<8>(const double*, const double*, std::complex<double>*, int64_t, int, int,
                          double, int, int);
template void tile_out<4>(const double*, const double*, std::complex<double>*, int64_t, int, int,
                          double, int, int);
template void tile_out<16>(const float*, const float*, std::complex<float>*, int64_t, int, int,
                           float, int, int);
template void tile_out<8>(const float*, const float*, std::complex<float>*, int64_t, int, int,
                          float, int, int);

}  // namespace orvane::cpu_engine
