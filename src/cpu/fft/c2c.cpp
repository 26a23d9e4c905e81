#include "cpu/fft/c2c.h"

#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>

#include "cpu/fft/bluestein.h"
#include "cpu/fft/pool.h"
#include "cpu/fft/row_engine.h"
#include "cpu/fft/scratch.h"

namespace orvane::cpu_engine {

int largest_prime_of(int n) {
  int64_t r = n, lp = 1;
  for (int64_t d = 2; r >= d * d; ++d) {
    while (r % d == 0) {
      r /= d;
      lp = d;
    }
  }
  return static_cast<int>(r > 1 ? r : lp);
}

bool needs_bluestein(int n) {
  const char* s = std::getenv("ORVANE_BLUE_MULT");
  const double m = s ? std::strtod(s, nullptr) : 6.0;
  const double p = static_cast<double>(largest_prime_of(n));
  return p > m * std::log2(static_cast<double>(n) + static_cast<double>(n));
}

bool row_engine_ok(int n) {
  if (n < 16 || n % 4 != 0) return false;
  for (int f : {2, 3, 5, 7})
    while (n % f == 0) n /= f;
  return n == 1;
}

C2CRoute c2c_route(int n) {
  if (needs_bluestein(n)) return C2CRoute::Bluestein;
  if (row_engine_ok(n)) return C2CRoute::Row;
  return C2CRoute::Tile;
}

std::atomic<bool>& nt_hint() {
  static std::atomic<bool> hint{false};
  return hint;
}

bool nt_stores_on() {
  static const int setting = [] {
    const char* s = std::getenv("ORVANE_NT");
    if (!s) return -1;
    return s[0] == '0' ? 0 : 1;
  }();
  if (setting >= 0) return setting == 1;
  return nt_hint().load(std::memory_order_relaxed);
}

int64_t rows_per_job(int64_t rows, int n) {
  int64_t rpj = n > 0 ? 16384 / n : 1;
  if (rpj < 1) rpj = 1;
  const int64_t min_rpj = (rows + INT_MAX - 1) / INT_MAX;
  return rpj < min_rpj ? min_rpj : rpj;
}

namespace {

inline void nt_store8(void* p, const void* v) {
  long long w;
  __builtin_memcpy(&w, v, 8);
  _mm_stream_si64(static_cast<long long*>(p), w);
}

template <typename T, int V>
void tile_out_impl(const T* rr, const T* ri, std::complex<T>* y, int64_t row0, int nv,
                   int n, T scale) {
  const bool nt = nt_stores_on();
  for (int v = 0; v < nv; ++v) {
    std::complex<T>* row = y + (row0 + v) * static_cast<int64_t>(n);
    if (nt) {
      for (int k = 0; k < n; ++k) {
        const T re = scale * rr[static_cast<size_t>(k) * V + v];
        const T im = scale * ri[static_cast<size_t>(k) * V + v];
        T* dst = reinterpret_cast<T*>(row + k);
        if constexpr (sizeof(T) == 8) {
          nt_store8(dst, &re);
          nt_store8(dst + 1, &im);
        } else {
          const T pair[2] = {re, im};
          nt_store8(dst, pair);
        }
      }
    } else {
      for (int k = 0; k < n; ++k)
        row[k] = std::complex<T>(scale * rr[static_cast<size_t>(k) * V + v],
                                 scale * ri[static_cast<size_t>(k) * V + v]);
    }
  }
  if (nt) _mm_sfence();
}

template <typename T>
void bluestein_path(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse) {
  const BluesteinPlan<T>& bp = bluestein_plan<T>(n, inverse);
  const RowPlan<T>& pmf = row_plan<T>(bp.M, false);
  const RowPlan<T>& pmi = row_plan<T>(bp.M, true);
  const T fs = inverse ? static_cast<T>(1.0 / n) : T(1);
  const int64_t rpj = rows_per_job(rows, n);
  const int jobs = static_cast<int>((rows + rpj - 1) / rpj);
  const size_t M2 = 2 * static_cast<size_t>(bp.M);
  Pool::get().run(jobs, [&](int j) {
    const auto s = scratch_areas<T, 4>(M2);
    const int64_t r1 = std::min(rows, (j + 1) * rpj);
    for (int64_t r = j * rpj; r < r1; ++r)
      bluestein_row<T>(reinterpret_cast<const T*>(x + r * n), reinterpret_cast<T*>(y + r * n),
                       bp, pmf, pmi, fs, s[0], s[1], s[2], s[3]);
  });
}

template <typename T>
void row_path(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
              bool inverse) {
  const RowPlan<T>& pl = row_plan<T>(n, inverse);
  const T scale = inverse ? static_cast<T>(1.0 / n) : T(1);
  const int64_t rpj = rows_per_job(rows, n);
  const int jobs = static_cast<int>((rows + rpj - 1) / rpj);
  const size_t n2 = 2 * static_cast<size_t>(n);
  Pool::get().run(jobs, [&](int j) {
    const auto s = scratch_areas<T, 2>(n2);
    const int64_t r1 = std::min(rows, (j + 1) * rpj);
    for (int64_t r = j * rpj; r < r1; ++r) {
      if (r + 1 < r1) prefetch_span(x + (r + 1) * n, n * sizeof(std::complex<T>));
      row_c2c<T>(reinterpret_cast<const T*>(x + r * n), reinterpret_cast<T*>(y + r * n), n,
                 pl, inverse, scale, s[0], s[1]);
    }
  });
}

}  // namespace

void tile_out(const double* rr, const double* ri, std::complex<double>* y, int64_t row0,
              int nv, int n, double scale) {
  tile_out_impl<double, 8>(rr, ri, y, row0, nv, n, scale);
}
void tile_out(const float* rr, const float* ri, std::complex<float>* y, int64_t row0,
              int nv, int n, float scale) {
  tile_out_impl<float, 16>(rr, ri, y, row0, nv, n, scale);
}

template <typename T>
void fft_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
             bool inverse) {
  Pool::get();
  if (n < 1 || rows < 1) return;
  switch (c2c_route(n)) {
    case C2CRoute::Row:
      row_path(x, y, rows, n, inverse);
      break;
    case C2CRoute::Bluestein:
    case C2CRoute::Tile:  // the tile engine's lengths go through Bluestein for now
      bluestein_path(x, y, rows, n, inverse);
      break;
  }
}

template void fft_c2c<float>(const std::complex<float>*, std::complex<float>*, int64_t, int,
                             bool);
template void fft_c2c<double>(const std::complex<double>*, std::complex<double>*, int64_t,
                              int, bool);

}  // namespace orvane::cpu_engine
