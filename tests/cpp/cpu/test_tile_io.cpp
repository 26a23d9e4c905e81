// Transposes between rows and lane planes: layout, partial groups, scales,
// store kinds, and no write outside the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <utility>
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

// Rows of r*q points split into their r decimated subsequences and back:
// point k of lane v sits at ((k % r)*q + k / r)*V + v of planes that hold
// q points per subsequence, here with pad points between subsequences so a
// stray write shows.
template <class T, int V>
void check_decimated(int r, int q, int nv) {
  const int n = r * q, stride = n + 3, qp = q + 2;
  std::vector<T> x(stride * size_t(V), T(-7));
  const T* rp[V];
  for (int v = 0; v < V; ++v) {
    for (int k = 0; k < n; ++k) x[size_t(v) * size_t(stride) + k] = T(v * 1000 + k);
    rp[v] = x.data() + size_t(v) * size_t(stride);
  }
  std::vector<T> a(size_t(r) * qp * V, T(-5));
  tile::gather_real_decimated<V>(rp, n, r, qp, a.data());
  for (int s = 0; s < r; ++s)
    for (int i = 0; i < qp; ++i)
      for (int v = 0; v < V; ++v) {
        const T want = i < q ? T(v * 1000 + s + r * i) : T(-5);
        ASSERT_EQ(a[(size_t(s) * qp + i) * V + v], want) << "r=" << r << " q=" << q;
      }
  std::vector<T> y(stride * size_t(V), T(-7));
  T* rows[V];
  for (int v = 0; v < V; ++v) rows[v] = y.data() + size_t(v) * size_t(stride);
  tile::scatter_real_decimated<V>(a.data(), r, qp, rows, nv, n, T(0.25));
  for (int v = 0; v < V; ++v)
    for (int k = 0; k < stride; ++k) {
      const T want = (v < nv && k < n) ? T(0.25) * T(v * 1000 + k) : T(-7);
      ASSERT_EQ(y[size_t(v) * size_t(stride) + k], want)
          << "r=" << r << " q=" << q << " nv=" << nv << " v=" << v;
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

TEST(TileIO, RealRowsThroughDecimatedOrder) {
  // Lengths with and without a tail past the last four points, radices
  // below, at and past four.
  for (auto [r, q] : {std::pair{1, 5}, {3, 1}, {3, 7}, {5, 4}, {7, 11}, {13, 3}, {25, 2}}) {
    for (int nv : {1, 3, 5, 8}) check_decimated<double, 8>(r, q, nv);
    for (int nv : {2, 4}) check_decimated<double, 4>(r, q, nv);
    for (int nv : {1, 7, 16}) check_decimated<float, 16>(r, q, nv);
    for (int nv : {3, 8}) check_decimated<float, 8>(r, q, nv);
  }
}
