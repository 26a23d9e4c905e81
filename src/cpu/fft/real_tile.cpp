// Tile routes of rfft and irfft. Each job takes V rows (half routes) or V
// pairs of rows (pair routes) through one tile transform; the spectra are
// split or merged lane by lane in the planes and transposed back to rows.
#include "cpu/fft/real_tile.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/twiddle.h"
#include "dsp/simd.h"

namespace orvane::cpu_engine {

namespace {

using simd::fma;
using simd::fnma;

// Bytes of the up to `count` rows of `len` values of type E from row `first`
// on, the input of the group after the current one: zero past the batch.
template <class E>
int64_t next_bytes(int64_t rows, int64_t first, int count, int len, E) {
  const int64_t left = std::min<int64_t>(count, rows - first);
  return left > 0 ? left * len * int64_t(sizeof(E)) : 0;
}

// Lanes from `first` on that carry no second row of a pair read zeros.
template <int V, class T>
void zero_lanes(T* plane, int count, int first) {
  for (int k = 0; k < count; ++k)
    for (int v = first; v < V; ++v) plane[size_t(k) * V + v] = T(0);
}

// Bins per chunk of the irfft pair route's gather.
constexpr int kExtChunk = 32;

template <class T, int V>
void rfft_tile_pairs_v(const T* x, std::complex<T>* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const int nb = n / 2 + 1;
  const int64_t pairs = (rows + 1) / 2;
  const size_t P = size_t(V) * n, B = size_t(V) * nb;
  const TileStores st = tile_stores(sched, uint64_t(rows) * nb * sizeof(std::complex<T>),
                                    2 * V * int64_t(nb * sizeof(std::complex<T>)));
  run_tile_groups((pairs + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P + 4 * B);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    T *xar = bi + P, *xai = xar + B, *xbr = xai + B, *xbi = xbr + B;
    const int64_t pair0 = int64_t(t) * V;
    const int npv = int(std::min<int64_t>(V, pairs - pair0));
    const bool last_b = 2 * (pair0 + npv - 1) + 1 < rows;
    const T* rpa[V];
    const T* rpb[V];
    for (int v = 0; v < V; ++v) {
      const int64_t p = pair0 + std::min(v, npv - 1);
      rpa[v] = x + 2 * p * n;
      rpb[v] = 2 * p + 1 < rows ? rpa[v] + n : rpa[v];
    }
    ex(n, [&](int64_t k0, int64_t k1) {
      const T* pa[V];
      const T* pb[V];
      for (int v = 0; v < V; ++v) {
        pa[v] = rpa[v] + k0;
        pb[v] = rpb[v] + k0;
      }
      tile::gather_real<V>(pa, int(k1 - k0), ar + k0 * V);
      tile::gather_real<V>(pb, int(k1 - k0), ai + k0 * V);
      if (!last_b) zero_lanes<V>(ai + k0 * V, int(k1 - k0), npv - 1);
    });
    const int64_t next_row = 2 * (pair0 + npv);
    const TileAhead ahead{x + next_row * n, next_bytes(rows, next_row, 2 * V, n, T(0)),
                          st.ahead ? y + next_row * nb : nullptr,
                          next_bytes(rows, next_row, 2 * V, nb, std::complex<T>())};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, false, ts.prime, ahead, ex.pooled);
    const T* zr = cur ? br : ar;
    const T* zi = cur ? bi : ai;
    const W half = W::bcast(T(0.5));
    ex(nb, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        const size_t kn = size_t(k == 0 ? 0 : n - k) * V;
        const W zkr = W::load(zr + size_t(k) * V), zki = W::load(zi + size_t(k) * V);
        const W znr = W::load(zr + kn), zni = W::load(zi + kn);
        (half * (zkr + znr)).store(xar + size_t(k) * V);
        (half * (zki - zni)).store(xai + size_t(k) * V);
        (half * (zki + zni)).store(xbr + size_t(k) * V);
        (half * (znr - zkr)).store(xbi + size_t(k) * V);
      }
    });
    ex(nb, [&](int64_t k0, int64_t k1) {
      std::complex<T>* ra[V];
      std::complex<T>* rb[V];
      for (int v = 0; v < npv; ++v) {
        ra[v] = y + 2 * (pair0 + v) * nb + k0;
        rb[v] = ra[v] + nb;
      }
      const int c = int(k1 - k0);
      tile::scatter_complex<V>(xar + k0 * V, xai + k0 * V, ra, npv, c, T(1), T(1), st.nt);
      tile::scatter_complex<V>(xbr + k0 * V, xbi + k0 * V, rb, last_b ? npv : npv - 1, c,
                               T(1), T(1), st.nt);
      if (st.nt) _mm_sfence();
    });
  }, tile_poolable(sched));
}

template <class T, int V>
void rfft_tile_half_v(const T* x, std::complex<T>* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const int m = n / 2, nb = m + 1;
  const std::vector<int> sched = factorize_cpu(m);
  const std::complex<double>* twm = twiddle_cache(m).data();
  const std::complex<double>* twn = twiddle_cache(n).data();
  const size_t P = size_t(V) * m, B = size_t(V) * nb;
  const auto* xc = reinterpret_cast<const std::complex<T>*>(x);
  const TileStores st = tile_stores(sched, uint64_t(rows) * nb * sizeof(std::complex<T>),
                                    V * int64_t(nb * sizeof(std::complex<T>)));
  run_tile_groups((rows + V - 1) / V, V, m, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P + 2 * B);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    T *xr = bi + P, *xi = xr + B;
    const int64_t row0 = int64_t(t) * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    // Packed rows: m complex values each.
    const std::complex<T>* rp[V];
    lane_rows<std::complex<T>, V>(xc, row0, nv, m, rp);
    const TileAhead ahead{x + (row0 + nv) * n, next_bytes(rows, row0 + nv, V, n, T(0)),
                          st.ahead ? y + (row0 + nv) * nb : nullptr,
                          next_bytes(rows, row0 + nv, V, nb, std::complex<T>())};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, m, sched, twm, false, ts.prime, ahead, ex.pooled, rp);
    const T* zr = cur ? br : ar;
    const T* zi = cur ? bi : ai;
    const W half = W::bcast(T(0.5));
    // Bins k and m - k for k <= m/2.
    ex(m / 2 + 1, [&](int64_t k0, int64_t k1) {
      if (k0 == 0) {
        const W z0r = W::load(zr), z0i = W::load(zi);
        (z0r + z0i).store(xr);
        W::zero().store(xi);
        (z0r - z0i).store(xr + size_t(m) * V);
        W::zero().store(xi + size_t(m) * V);
      }
      for (int64_t k = std::max<int64_t>(k0, 1); k < k1; ++k) {
        const size_t ek = size_t(k) * V, en = size_t(m - k) * V;
        const W zkr = W::load(zr + ek), zki = W::load(zi + ek);
        const W znr = W::load(zr + en), zni = W::load(zi + en);
        const W er = half * (zkr + znr), ei = half * (zki - zni);
        const W orr = half * (zki + zni), oi = half * (znr - zkr);
        const W wr = W::bcast(T(twn[k].real())), wi = W::bcast(T(twn[k].imag()));
        const W wor = fnma(wi, oi, wr * orr), woi = fma(wi, orr, wr * oi);
        (er + wor).store(xr + ek);
        (ei + woi).store(xi + ek);
        (er - wor).store(xr + en);
        (woi - ei).store(xi + en);
      }
    });
    ex(nb, [&](int64_t k0, int64_t k1) {
      std::complex<T>* ry[V];
      for (int v = 0; v < nv; ++v) ry[v] = y + (row0 + v) * nb + k0;
      tile::scatter_complex<V>(xr + k0 * V, xi + k0 * V, ry, nv, int(k1 - k0), T(1), T(1), st.nt);
      if (st.nt) _mm_sfence();
    });
  }, tile_poolable(sched));
}

template <class T, int V>
void irfft_tile_pairs_v(const std::complex<T>* X, T* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const int nb = n / 2 + 1;
  const int64_t pairs = (rows + 1) / 2;
  const size_t P = size_t(V) * n;
  const T invn = T(1.0 / n);
  // Its real rows always go out through the caches.
  const bool ahead_out = tile_writes_ahead(sched, 2 * V * int64_t(n) * int64_t(sizeof(T)));
  run_tile_groups((pairs + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    const int64_t pair0 = int64_t(t) * V;
    const int npv = int(std::min<int64_t>(V, pairs - pair0));
    const bool last_b = 2 * (pair0 + npv - 1) + 1 < rows;
    const std::complex<T>* rpa[V];
    const std::complex<T>* rpb[V];
    for (int v = 0; v < V; ++v) {
      const int64_t p = pair0 + std::min(v, npv - 1);
      rpa[v] = X + 2 * p * nb;
      rpb[v] = 2 * p + 1 < rows ? rpa[v] + nb : rpa[v];
    }
    // Hermitian extension of both rows, packed as a + i*b. The bins go
    // through a small block in L1 a chunk at a time, so the extension rides
    // on the gather instead of sweeping the planes once more.
    ex((nb + kExtChunk - 1) / kExtChunk, [&](int64_t c0, int64_t c1) {
      alignas(64) T blk[4 * kExtChunk * V];
      T *xar = blk, *xai = xar + kExtChunk * V, *xbr = xai + kExtChunk * V,
        *xbi = xbr + kExtChunk * V;
      const std::complex<T>* pa[V];
      const std::complex<T>* pb[V];
      const int kend = int(std::min<int64_t>(nb, c1 * kExtChunk));
      for (int k0 = int(c0) * kExtChunk; k0 < kend; k0 += kExtChunk) {
        const int kc = std::min(kExtChunk, nb - k0);
        for (int v = 0; v < V; ++v) {
          pa[v] = rpa[v] + k0;
          pb[v] = rpb[v] + k0;
        }
        tile::gather_complex<V>(pa, kc, xar, xai);
        tile::gather_complex<V>(pb, kc, xbr, xbi);
        if (!last_b) {
          zero_lanes<V>(xbr, kc, npv - 1);
          zero_lanes<V>(xbi, kc, npv - 1);
        }
        if (k0 == 0) {
          // Bin 0 of a real row is real, whatever the caller stored.
          W::zero().store(xai);
          W::zero().store(xbi);
        }
        for (int j = 0; j < kc; ++j) {
          const size_t e = size_t(j) * V, k = size_t(k0 + j);
          const W a_r = W::load(xar + e), b_r = W::load(xbr + e);
          const W a_i = W::load(xai + e), b_i = W::load(xbi + e);
          (a_r - b_i).store(ar + k * V);
          (a_i + b_r).store(ai + k * V);
          if (k > 0) {
            const W ma_i = W::zero() - a_i, mb_i = W::zero() - b_i;
            (a_r - mb_i).store(ar + (size_t(n) - k) * V);
            (ma_i + b_r).store(ai + (size_t(n) - k) * V);
          }
        }
      }
    });
    const int64_t next_row = 2 * (pair0 + npv);
    const TileAhead ahead{X + next_row * nb,
                          next_bytes(rows, next_row, 2 * V, nb, std::complex<T>()),
                          ahead_out ? y + next_row * n : nullptr,
                          next_bytes(rows, next_row, 2 * V, n, T(0))};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, true, ts.prime, ahead, ex.pooled);
    ex(n, [&](int64_t k0, int64_t k1) {
      T* ya[V];
      T* yb[V];
      for (int v = 0; v < npv; ++v) {
        ya[v] = y + 2 * (pair0 + v) * n + k0;
        yb[v] = ya[v] + n;
      }
      const int c = int(k1 - k0);
      tile::scatter_real<V>((cur ? br : ar) + k0 * V, ya, npv, c, invn);
      tile::scatter_real<V>((cur ? bi : ai) + k0 * V, yb, last_b ? npv : npv - 1, c, invn);
    });
  }, tile_poolable(sched));
}

template <class T, int V>
void irfft_tile_half_v(const std::complex<T>* X, T* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const int m = n / 2, nb = m + 1;
  const std::vector<int> sched = factorize_cpu(m);
  const std::complex<double>* twm = twiddle_cache(m).data();
  const std::complex<double>* twn = twiddle_cache(n).data();
  const size_t P = size_t(V) * m, B = size_t(V) * nb;
  const T inv = T(1.0 / m);
  const TileStores st =
      tile_stores(sched, uint64_t(rows) * n * sizeof(T), V * int64_t(n * sizeof(T)));
  run_tile_groups((rows + V - 1) / V, V, m, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P + 2 * B);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    T *xr = bi + P, *xi = xr + B;
    const int64_t row0 = int64_t(t) * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    ex(nb, [&](int64_t k0, int64_t k1) { tile_in<V>(X, row0, nv, nb, xr, xi, int(k0), int(k1)); });
    const W half = W::bcast(T(0.5));
    // Bins k and m - k for k <= m/2.
    ex(m / 2 + 1, [&](int64_t k0, int64_t k1) {
      if (k0 == 0) {
        // Z_0 from the real parts of the edge bins; the lanes take conj Z.
        const W x0 = W::load(xr), xm = W::load(xr + size_t(m) * V);
        (half * (x0 + xm)).store(ar);
        (half * (xm - x0)).store(ai);
      }
      for (int64_t k = std::max<int64_t>(k0, 1); k < k1; ++k) {
        const size_t ek = size_t(k) * V, en = size_t(m - k) * V;
        const W xkr = W::load(xr + ek), xki = W::load(xi + ek);
        const W xnr = W::load(xr + en), xni = W::load(xi + en);
        const W er = half * (xkr + xnr), ei = half * (xki - xni);
        const W dr = half * (xkr - xnr), di = half * (xki + xni);
        const W wr = W::bcast(T(twn[k].real())), wi = W::bcast(T(twn[k].imag()));
        const W orr = fma(di, wi, dr * wr), oi = fnma(dr, wi, di * wr);  // D * conj(w)
        // Z_k = E + i*O and Z_(m-k) = conj(E) + i*conj(O), stored conjugated.
        (er - oi).store(ar + ek);
        (W::zero() - (ei + orr)).store(ai + ek);
        (er + oi).store(ar + en);
        (ei - orr).store(ai + en);
      }
    });
    const TileAhead ahead{X + (row0 + nv) * nb,
                          next_bytes(rows, row0 + nv, V, nb, std::complex<T>()),
                          st.ahead ? y + (row0 + nv) * n : nullptr,
                          next_bytes(rows, row0 + nv, V, n, T(0))};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, m, sched, twm, false, ts.prime, ahead, ex.pooled);
    ex(m, [&](int64_t k0, int64_t k1) {
      std::complex<T>* ry[V];
      for (int v = 0; v < nv; ++v)
        ry[v] = reinterpret_cast<std::complex<T>*>(y + (row0 + v) * n) + k0;
      tile::scatter_complex<V>((cur ? br : ar) + k0 * V, (cur ? bi : ai) + k0 * V, ry, nv,
                               int(k1 - k0), inv, -inv, st.nt);
      if (st.nt) _mm_sfence();
    });
  }, tile_poolable(sched));
}

}  // namespace

// Each route runs on groups of tile_lanes of the length of its transform.
template <class T>
void rfft_tile_pairs(const T* x, std::complex<T>* y, int64_t rows, int n) {
  with_tile_lanes<T>(n, [&](auto v) { rfft_tile_pairs_v<T, decltype(v)::value>(x, y, rows, n); });
}

template <class T>
void rfft_tile_half(const T* x, std::complex<T>* y, int64_t rows, int n) {
  with_tile_lanes<T>(n / 2,
                     [&](auto v) { rfft_tile_half_v<T, decltype(v)::value>(x, y, rows, n); });
}

template <class T>
void irfft_tile_pairs(const std::complex<T>* X, T* y, int64_t rows, int n) {
  with_tile_lanes<T>(n,
                     [&](auto v) { irfft_tile_pairs_v<T, decltype(v)::value>(X, y, rows, n); });
}

template <class T>
void irfft_tile_half(const std::complex<T>* X, T* y, int64_t rows, int n) {
  with_tile_lanes<T>(n / 2,
                     [&](auto v) { irfft_tile_half_v<T, decltype(v)::value>(X, y, rows, n); });
}

template void rfft_tile_pairs<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_pairs<float>(const float*, std::complex<float>*, int64_t, int);
template void rfft_tile_half<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_half<float>(const float*, std::complex<float>*, int64_t, int);
template void irfft_tile_pairs<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_pairs<float>(const std::complex<float>*, float*, int64_t, int);
template void irfft_tile_half<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_half<float>(const std::complex<float>*, float*, int64_t, int);

}  // namespace orvane::cpu_engine
