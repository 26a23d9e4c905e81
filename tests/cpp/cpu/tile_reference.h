// Direct-formula references for the tile engine tests, in long double.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace tile_ref {

using cld = std::complex<long double>;

inline cld root(int64_t num, int64_t den, bool inverse) {
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double th = (inverse ? 2 : -2) * pi * (num % den) / den;
  return {std::cos(th), std::sin(th)};
}

// y[k] = sum_j x[j] exp(-+2 pi i jk/n), unscaled.
inline std::vector<cld> dft(const std::vector<cld>& x, bool inverse) {
  const int64_t n = int64_t(x.size());
  std::vector<cld> w(n), y(n);
  for (int64_t m = 0; m < n; ++m) w[m] = root(m, n, inverse);
  for (int64_t k = 0; k < n; ++k) {
    cld s = 0;
    for (int64_t j = 0, q = 0; j < n; ++j, q = (q + k) % n) s += x[j] * w[q];
    y[k] = s;
  }
  return y;
}

inline std::vector<cld> random_row(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cld> x(n);
  for (auto& v : x) v = cld(u(rng), u(rng));
  return x;
}

// Largest deviation relative to the largest reference magnitude.
inline double rel_err(const std::vector<cld>& got, const std::vector<cld>& want) {
  long double e = 0, m = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    e = std::max(e, std::abs(got[i] - want[i]));
    m = std::max(m, std::abs(want[i]));
  }
  return double(m > 0 ? e / m : e);
}

// Planes of a tile (lane v of point k at k*V + v) from V rows and back.
template <class T>
struct Tile {
  int n, V;
  std::vector<T> ar, ai, br, bi;
  Tile(int n_, int V_)
      : n(n_), V(V_), ar(size_t(n_) * V_), ai(size_t(n_) * V_), br(size_t(n_) * V_),
        bi(size_t(n_) * V_) {}
  void set(const std::vector<std::vector<cld>>& rows) {
    for (int v = 0; v < V; ++v)
      for (int k = 0; k < n; ++k) {
        ar[size_t(k) * V + v] = T(rows[v][k].real());
        ai[size_t(k) * V + v] = T(rows[v][k].imag());
      }
  }
  std::vector<cld> lane(int v, bool second) const {
    const auto& r = second ? br : ar;
    const auto& i = second ? bi : ai;
    std::vector<cld> out(n);
    for (int k = 0; k < n; ++k) out[k] = cld(r[size_t(k) * V + v], i[size_t(k) * V + v]);
    return out;
  }
  // Rounds the stored inputs back, so references see exactly what the engine saw.
  std::vector<cld> input(const std::vector<cld>& row) const {
    std::vector<cld> out(row.size());
    for (size_t k = 0; k < row.size(); ++k) out[k] = cld(T(row[k].real()), T(row[k].imag()));
    return out;
  }
};

}  // namespace tile_ref
