// Tile routes of rfft and irfft. Each job takes V rows through one tile
// transform, packed at half length (half routes) or whole as complex rows
// with zero imaginary parts (full routes); the spectra are split or merged
// lane by lane in the planes and transposed back to rows.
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

// Bins per chunk of the irfft full route's gather.
constexpr int kExtChunk = 32;

// Each row alone as the real part of one complex row (lane v carries row
// row0 + v, its imaginary part zero): a row's spectrum depends on that row
// alone, so a silent row stays exactly zero and a NaN stays in its row.
template <class T, int V>
void rfft_tile_full_v(const T* x, std::complex<T>* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const int nb = n / 2 + 1;
  const size_t P = size_t(V) * n, B = size_t(V) * nb;
  const TileStores st = tile_stores(sched, uint64_t(rows) * nb * sizeof(std::complex<T>),
                                    V * int64_t(nb * sizeof(std::complex<T>)));
  run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P + 2 * B);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    T *xr = bi + P, *xi = xr + B;
    const int64_t row0 = int64_t(t) * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    const T* rp[V];
    lane_rows<T, V>(x, row0, nv, n, rp);
    ex(n, [&](int64_t k0, int64_t k1) {
      const T* pa[V];
      for (int v = 0; v < V; ++v) pa[v] = rp[v] + k0;
      tile::gather_real<V>(pa, int(k1 - k0), ar + k0 * V);
      std::fill(ai + k0 * V, ai + k1 * V, T(0));
    });
    const TileAhead ahead{x + (row0 + nv) * n, next_bytes(rows, row0 + nv, V, n, T(0)),
                          st.ahead ? y + (row0 + nv) * nb : nullptr,
                          next_bytes(rows, row0 + nv, V, nb, std::complex<T>())};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, false, ts.prime, ahead, ex.pooled);
    const T* zr = cur ? br : ar;
    const T* zi = cur ? bi : ai;
    const W half = W::bcast(T(0.5));
    // (Z_k + conj Z_(n-k)) / 2: the spectrum of the real part, Hermitian as
    // it must be (bin 0 comes out real).
    ex(nb, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        const size_t kn = size_t(k == 0 ? 0 : n - k) * V;
        const W zkr = W::load(zr + size_t(k) * V), zki = W::load(zi + size_t(k) * V);
        const W znr = W::load(zr + kn), zni = W::load(zi + kn);
        (half * (zkr + znr)).store(xr + size_t(k) * V);
        (half * (zki - zni)).store(xi + size_t(k) * V);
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

// Each row's Hermitian extension through its own inverse transform; the
// real part is the row (see rfft_tile_full_v).
template <class T, int V>
void irfft_tile_full_v(const std::complex<T>* X, T* y, int64_t rows, int n) {
  using W = simd::lanes_of<T, V>;
  const std::vector<int> sched = factorize_cpu(n);
  const std::complex<double>* twn = twiddle_cache(n).data();
  const int nb = n / 2 + 1;
  const size_t P = size_t(V) * n;
  const T invn = T(1.0 / n);
  // Its real rows always go out through the caches.
  const bool ahead_out = tile_writes_ahead(sched, V * int64_t(n) * int64_t(sizeof(T)));
  run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* ar = ts.grow_lines(4 * P);
    T *ai = ar + P, *br = ai + P, *bi = br + P;
    const int64_t row0 = int64_t(t) * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    const std::complex<T>* rp[V];
    lane_rows<std::complex<T>, V>(X, row0, nv, nb, rp);
    // The bins go through a small block in L1 a chunk at a time, so the
    // extension rides on the gather instead of sweeping the planes once more.
    ex((nb + kExtChunk - 1) / kExtChunk, [&](int64_t c0, int64_t c1) {
      alignas(64) T blk[2 * kExtChunk * V];
      T *xr = blk, *xi = xr + kExtChunk * V;
      const std::complex<T>* pa[V];
      const int kend = int(std::min<int64_t>(nb, c1 * kExtChunk));
      for (int k0 = int(c0) * kExtChunk; k0 < kend; k0 += kExtChunk) {
        const int kc = std::min(kExtChunk, nb - k0);
        for (int v = 0; v < V; ++v) pa[v] = rp[v] + k0;
        tile::gather_complex<V>(pa, kc, xr, xi);
        // Bin 0 of a real row is real, whatever the caller stored.
        if (k0 == 0) W::zero().store(xi);
        for (int j = 0; j < kc; ++j) {
          const size_t e = size_t(j) * V, k = size_t(k0 + j);
          const W a_r = W::load(xr + e), a_i = W::load(xi + e);
          a_r.store(ar + k * V);
          a_i.store(ai + k * V);
          if (k > 0) {
            a_r.store(ar + (size_t(n) - k) * V);
            (W::zero() - a_i).store(ai + (size_t(n) - k) * V);
          }
        }
      }
    });
    const TileAhead ahead{X + (row0 + nv) * nb,
                          next_bytes(rows, row0 + nv, V, nb, std::complex<T>()),
                          ahead_out ? y + (row0 + nv) * n : nullptr,
                          next_bytes(rows, row0 + nv, V, n, T(0))};
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, n, sched, twn, true, ts.prime, ahead, ex.pooled);
    ex(n, [&](int64_t k0, int64_t k1) {
      T* ya[V];
      for (int v = 0; v < nv; ++v) ya[v] = y + (row0 + v) * n + k0;
      tile::scatter_real<V>((cur ? br : ar) + k0 * V, ya, nv, int(k1 - k0), invn);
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
void rfft_tile_full(const T* x, std::complex<T>* y, int64_t rows, int n) {
  with_tile_lanes<T>(n, [&](auto v) { rfft_tile_full_v<T, decltype(v)::value>(x, y, rows, n); });
}

template <class T>
void rfft_tile_half(const T* x, std::complex<T>* y, int64_t rows, int n) {
  with_tile_lanes<T>(n / 2,
                     [&](auto v) { rfft_tile_half_v<T, decltype(v)::value>(x, y, rows, n); });
}

template <class T>
void irfft_tile_full(const std::complex<T>* X, T* y, int64_t rows, int n) {
  with_tile_lanes<T>(n,
                     [&](auto v) { irfft_tile_full_v<T, decltype(v)::value>(X, y, rows, n); });
}

template <class T>
void irfft_tile_half(const std::complex<T>* X, T* y, int64_t rows, int n) {
  with_tile_lanes<T>(n / 2,
                     [&](auto v) { irfft_tile_half_v<T, decltype(v)::value>(X, y, rows, n); });
}

template void rfft_tile_full<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_full<float>(const float*, std::complex<float>*, int64_t, int);
template void rfft_tile_half<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_half<float>(const float*, std::complex<float>*, int64_t, int);
template void irfft_tile_full<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_full<float>(const std::complex<float>*, float*, int64_t, int);
template void irfft_tile_half<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_half<float>(const std::complex<float>*, float*, int64_t, int);

}  // namespace orvane::cpu_engine
