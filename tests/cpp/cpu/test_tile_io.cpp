// Transposes between rows and lane planes: layout, partial groups, scales,
// store kinds, and no write outside the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "cpu/fft/tile_io.h"

using namespace orvane::cpu_engine;

namespace {

template <class T, int V>
void check_real(int n, int nv) {
  // Rows are spaced by n + 3 with canaries in the gaps.
  const int stride = n + 3;
  std::vector<T> x(stride * size_t(V), T(-7));
  const T* rp[V];
  for (int v = 0; v < V; ++v) {
    for (int k = 0; k < n; ++k) x[size_t(v) * size_t(stride) + k] = T(v * 100 + k);
    rp[v] = x.data() + size_t(v) * size_t(stride);
  }
  std::vector<T> a(size_t(n) * V);
  tile::gather_real<V>(rp, n, a.data());
  for (int k = 0; k < n; ++k)
    for (int v = 0; v < V; ++v) ASSERT_EQ(a[size_t(k) * V + v], T(v * 100 + k)) << n;

  std::vector<T> y(stride * size_t(V), T(-7));
  T* rows[V];
  for (int v = 0; v < V; ++v) rows[v] = y.data() + size_t(v) * size_t(stride);
  tile::scatter_real<V>(a.data(), rows, nv, n, T(0.5));
  for (int v = 0; v < V; ++v)
    for (int k = 0; k < stride; ++k) {
      const T want = (v < nv && k < n) ? T(0.5) * T(v * 100 + k) : T(-7);
      ASSERT_EQ(y[size_t(v) * size_t(stride) + k], want) << "n=" << n << " nv=" << nv << " v=" << v;
    }
}

template <class T, int V>
void check_complex(int n, int nv, bool nt) {
  using C = std::complex<T>;
  const int stride = n + 2;
  std::vector<C> x(stride * size_t(V), C(-7, -7));
  const C* rp[V];
  for (int v = 0; v < V; ++v) {
    for (int k = 0; k < n; ++k) x[size_t(v) * size_t(stride) + k] = C(T(v * 100 + k), T(-v - k));
    rp[v] = x.data() + size_t(v) * size_t(stride);
  }
  std::vector<T> ar(size_t(n) * V), ai(size_t(n) * V);
  tile::gather_complex<V>(rp, n, ar.data(), ai.data());
  std::vector<C> y(stride * size_t(V), C(-7, -7));
  C* rows[V];
  for (int v = 0; v < V; ++v) rows[v] = y.data() + size_t(v) * size_t(stride);
  tile::scatter_complex<V>(ar.data(), ai.data(), rows, nv, n, T(2), T(-1), nt);
  for (int v = 0; v < V; ++v)
    for (int k = 0; k < stride; ++k) {
      const C want = (v < nv && k < n) ? C(T(2 * (v * 100 + k)), T(v + k)) : C(-7, -7);
      ASSERT_EQ(y[size_t(v) * size_t(stride) + k], want) << "n=" << n << " nv=" << nv << " nt=" << nt;
    }
}

}  // namespace

TEST(TileIO, RealRowsRoundTrip) {
  for (int n : {1, 2, 3, 4, 5, 8, 11}) {
    for (int nv : {1, 3, 4, 5, 8}) check_real<double, 8>(n, nv);
    for (int nv : {1, 3, 4}) check_real<double, 4>(n, nv);
    for (int nv : {1, 4, 7, 13, 16}) check_real<float, 16>(n, nv);
    for (int nv : {1, 5, 8}) check_real<float, 8>(n, nv);
  }
}

TEST(TileIO, ComplexRowsBothStoreKinds) {
  // Long rows go out in chunks that end on each row's own cache lines.
  for (bool nt : {false, true})
    for (int n : {1, 2, 3, 4, 5, 7, 9, 33, 131, 300}) {
      for (int nv : {1, 3, 4, 6, 8}) check_complex<double, 8>(n, nv, nt);
      for (int nv : {1, 2, 4}) check_complex<double, 4>(n, nv, nt);
      for (int nv : {1, 5, 12, 16}) check_complex<float, 16>(n, nv, nt);
      for (int nv : {1, 7, 8}) check_complex<float, 8>(n, nv, nt);
    }
}
