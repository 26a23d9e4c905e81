// The odd real route (see real_odd.h): a plan of split levels down to a base
// length, run on the lane planes of one tile group.
#include "cpu/fft/real_odd.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "cpu/fft/scratch.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/tile_passes.h"
#include "cpu/fft/twiddle.h"
#include "dsp/simd.h"

namespace orvane::cpu_engine {

namespace {

// Radices whose pass runs a chosen span of its butterflies: the joining
// pass of a level computes only the butterflies its half spectrum needs.
bool span_radix(int r) {
  return r == 3 || r == 5 || r == 7 || r == 9 || r == 25 || folded_prime(r);
}

// The radix a level of length L splits off: the last of L's schedule that
// runs in spans (the largest, as the complex transform's last pass), or 0
// where L does not split (one radix, or none that runs in spans).
int split_radix(int L) {
  if (L % 2 == 0) return 0;
  const std::vector<int> s = factorize_cpu(L);
  if (s.size() < 2) return 0;
  for (auto it = s.rbegin(); it != s.rend(); ++it)
    if (span_radix(*it)) return *it;
  return 0;
}

// L = r*q: the pairs of subsequences run q-point transforms of schedule sub.
struct OddLevel {
  int L = 0, r = 0, q = 0;
  std::vector<int> sub;
  const std::complex<double>* twL = nullptr;
  const std::complex<double>* twq = nullptr;
};

// The levels from n down, and the base length whose real rows run as
// complex rows with zero imaginary parts (1: the value itself).
struct OddPlan {
  std::vector<OddLevel> levels;
  int base = 1;
  std::vector<int> base_sched;
  const std::complex<double>* twb = nullptr;
  bool poolable = true;

  explicit OddPlan(int n) {
    int L = n;
    for (int r; (r = split_radix(L)) != 0; L /= r) {
      OddLevel lv;
      lv.L = L;
      lv.r = r;
      lv.q = L / r;
      lv.sub = factorize_cpu(lv.q);
      lv.twL = twiddle_cache(L).data();
      lv.twq = twiddle_cache(lv.q).data();
      poolable = poolable && tile_poolable(lv.sub);
      levels.push_back(std::move(lv));
    }
    base = L;
    if (L > 1) {
      base_sched = factorize_cpu(L);
      twb = twiddle_cache(L).data();
      poolable = poolable && tile_poolable(base_sched);
    }
  }
};

// The joining pass of radix r over L points at Ls, butterflies [lo, hi).
template <class T, int V>
void span_pass(int r, const T* sr, const T* si, T* dr, T* di, int L, int Ls,
               const std::complex<double>* tw, bool inverse, TileSpan sp,
               std::vector<T>& scratch) {
  switch (r) {
    case 3: tpass3<T, V>(sr, si, dr, di, L, Ls, tw, L, inverse, nullptr, sp); break;
    case 5: tpass5<T, V>(sr, si, dr, di, L, Ls, tw, L, inverse, nullptr, sp); break;
    case 7: tpass7<T, V>(sr, si, dr, di, L, Ls, tw, L, inverse, nullptr, sp); break;
    case 9: tpass9<T, V>(sr, si, dr, di, L, Ls, tw, L, inverse, nullptr, sp); break;
    case 25: tpass25<T, V>(sr, si, dr, di, L, Ls, tw, L, inverse, nullptr, sp); break;
    default:
      tpass_prime_real<T, V>(sr, si, dr, di, L, r, Ls, tw, L, inverse, prime_tab<T>(r), scratch,
                             nullptr, sp);
  }
}

// The steps of one tile group.  Planes hold point k of lane v at k*V + v; a
// strided plane (stride s) holds point t at t*s*V + v.  Every level works in
// 4*V*L values of `work`, and its lower level inside the upper half of them.
template <class T, int V>
struct OddGroup {
  using W = simd::lanes_of<T, V>;
  const OddPlan& pl;
  const TileExec& ex;
  std::vector<T>& scratch;

  // Z = A + iB of two real subsequences' spectra (planes zr, zi of q
  // points): A_k = (Z_k + conj Z_(q-k))/2 into (ar, ai), B_k = (Z_k - conj
  // Z_(q-k))/2i q points further on, for k <= (q-1)/2.  The outputs may be
  // the planes of Z themselves: bin k is written after bins k and q - k are
  // read, and no later bin reads it.
  void unpack_pair(const T* zr, const T* zi, T* ar, T* ai, int q) const {
    const size_t PQ = size_t(V) * q;
    T *br = ar + PQ, *bi = ai + PQ;
    const W hv = W::bcast(T(0.5));
    ex((q + 1) / 2, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        const size_t e = size_t(k) * V, en = size_t(k ? q - k : 0) * V;
        const W zkr = W::load(zr + e), zki = W::load(zi + e);
        const W znr = W::load(zr + en), zni = W::load(zi + en);
        (hv * (zkr + znr)).store(ar + e);
        (hv * (zki - zni)).store(ai + e);
        (hv * (zki + zni)).store(br + e);
        (hv * (znr - zkr)).store(bi + e);
      }
    });
  }

  // Bins [m0, m1) of L from the joining pass's output (or, m in
  // butterfly k = m mod q > (q-1)/2, as the conjugate of bin L - m) to the
  // planes (hr, hi) from their point 0 on.
  static void half_bins(const T* orr, const T* oi, int L, int q, int64_t m0, int64_t m1, T* hr,
                        T* hi) {
    const int half = (q + 1) / 2;
    int64_t kk = m0 % q;
    for (int64_t m = m0; m < m1; ++m) {
      const size_t e = size_t(m - m0) * V;
      if (kk < half) {
        W::load(orr + size_t(m) * V).store(hr + e);
        W::load(oi + size_t(m) * V).store(hi + e);
      } else {
        const size_t en = size_t(L - m) * V;
        W::load(orr + en).store(hr + e);
        (W::zero() - W::load(oi + en)).store(hi + e);
      }
      if (++kk == q) kk = 0;
    }
  }

  // Bins 0 .. (L-1)/2 of the real strided plane x into the planes (hr, hi).
  void fwd(size_t lev, const T* x, int64_t xs, T* hr, T* hi, T* work) const {
    if (lev == pl.levels.size()) return fwd_base(x, xs, hr, hi, work);
    const OddLevel& lv = pl.levels[lev];
    const int L = lv.L, r = lv.r, q = lv.q, half = (q + 1) / 2;
    const size_t PL = size_t(V) * L, PQ = size_t(V) * q;
    T *cr = work, *ci = cr + PL, *orr = ci + PL, *oi = orr + PL;
    T *sar = orr, *sai = sar + PQ, *sbr = sai + PQ, *sbi = sbr + PQ;
    const int64_t step = int64_t(r) * xs * V;
    for (int b = 0; 2 * b + 1 < r; ++b) {
      const T* x0 = x + int64_t(2 * b) * xs * V;
      const T* x1 = x0 + xs * V;
      ex(q, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
          W::load(x0 + k * step).store(sar + k * V);
          W::load(x1 + k * step).store(sai + k * V);
        }
      });
      const int cur = tile_fft<T, V>(sar, sai, sbr, sbi, q, lv.sub, lv.twq, false, scratch, {},
                                     ex.pooled);
      const T* zr = cur ? sbr : sar;
      const T* zi = cur ? sbi : sai;
      unpack_pair(zr, zi, cr + size_t(2 * b) * PQ, ci + size_t(2 * b) * PQ, q);
    }
    // The last subsequence, alone, one level down; its bins land in place.
    fwd(lev + 1, x + int64_t(r - 1) * xs * V, xs * r, cr + size_t(r - 1) * PQ,
        ci + size_t(r - 1) * PQ, orr);
    // Butterfly k of the joining pass gives bins k + j*q; the others are the
    // conjugates of bins the butterflies k <= (q-1)/2 give.
    ex(half, [&](int64_t k0, int64_t k1) {
      span_pass<T, V>(r, cr, ci, orr, oi, L, q, lv.twL, false, TileSpan{k0, k1}, scratch);
    });
    ex((L + 1) / 2, [&](int64_t m0, int64_t m1) {
      half_bins(orr, oi, L, q, m0, m1, hr + m0 * V, hi + m0 * V);
    });
  }

  void fwd_base(const T* x, int64_t xs, T* hr, T* hi, T* work) const {
    const int L = pl.base, nb = (L + 1) / 2;
    if (L == 1) {
      W::load(x).store(hr);
      W::zero().store(hi);
      return;
    }
    const size_t P = size_t(V) * L;
    T *ar = work, *ai = ar + P, *br = ai + P, *bi = br + P;
    ex(L, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        W::load(x + k * xs * V).store(ar + k * V);
        W::zero().store(ai + k * V);
      }
    });
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, L, pl.base_sched, pl.twb, false, scratch, {}, ex.pooled);
    const T* zr = cur ? br : ar;
    const T* zi = cur ? bi : ai;
    ex(nb, [&](int64_t k0, int64_t k1) {
      std::copy(zr + k0 * V, zr + k1 * V, hr + k0 * V);
      std::copy(zi + k0 * V, zi + k1 * V, hi + k0 * V);
    });
  }

  // Bins 0 .. (L-1)/2 (hr, hi) -> the real strided plane o, unscaled; the
  // imaginary part of bin 0 is taken as zero.  (hr, hi) lie outside work.
  void inv(size_t lev, const T* hr, const T* hi, T* o, int64_t os, T* work) const {
    if (lev == pl.levels.size()) return inv_base(hr, hi, o, os, work);
    const OddLevel& lv = pl.levels[lev];
    const int L = lv.L, r = lv.r, q = lv.q, half = (q + 1) / 2, hb = (L - 1) / 2;
    const size_t PL = size_t(V) * L, PQ = size_t(V) * q;
    T *cr = work, *ci = cr + PL, *orr = ci + PL, *oi = orr + PL;
    // The inputs of the butterflies k < half, bins k + j*q of the whole
    // (Hermitian) spectrum.
    ex(half, [&](int64_t k0, int64_t k1) {
      for (int j = 0; j < r; ++j)
        for (int64_t k = k0; k < k1; ++k) {
          const int64_t m = k + int64_t(j) * q;
          const size_t e = size_t(m) * V;
          if (m == 0) {
            W::load(hr).store(cr);
            W::zero().store(ci);
          } else if (m <= hb) {
            W::load(hr + e).store(cr + e);
            W::load(hi + e).store(ci + e);
          } else {
            const size_t en = size_t(L - m) * V;
            W::load(hr + en).store(cr + e);
            (W::zero() - W::load(hi + en)).store(ci + e);
          }
        }
    });
    // Butterfly k leaves sum_j X_(k+jq) w_r^(ja) at k*r + a; times
    // w_L^(ka) it is bin k of subsequence a's spectrum.
    ex(half, [&](int64_t k0, int64_t k1) {
      span_pass<T, V>(r, cr, ci, orr, oi, L, 1, lv.twL, true, TileSpan{k0, k1}, scratch);
    });
    const std::complex<double>* tw = lv.twL;
    auto bin = [&](int a, int64_t k, W& yr, W& yi) {
      const size_t e = size_t(k * r + a) * V;
      yr = W::load(orr + e);
      yi = W::load(oi + e);
      if (k == 0 || a == 0) return;
      const std::complex<double> w = tw[k * a];  // conjugated: inverse
      const W wr = W::bcast(T(w.real())), wi = W::bcast(T(w.imag()));
      const W tr = simd::fma(yi, wi, yr * wr), ti = simd::fnma(yr, wi, yi * wr);
      yr = tr;
      yi = ti;
    };
    // The last subsequence's half spectrum, then the pairs' work planes.
    T *lr = cr, *li = cr + size_t(half) * V;
    T* sar = li + size_t(half) * V;
    T *sai = sar + PQ, *sbr = sai + PQ, *sbi = sbr + PQ;
    ex(half, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        W yr, yi;
        bin(r - 1, k, yr, yi);
        yr.store(lr + k * V);
        yi.store(li + k * V);
      }
    });
    for (int b = 0; 2 * b + 1 < r; ++b) {
      // A + iB of the spectra A, B of subsequences 2b and 2b+1; above
      // (q-1)/2 from the conjugates of the bins below.
      ex(half, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
          W a_r, a_i, b_r, b_i;
          bin(2 * b, k, a_r, a_i);
          bin(2 * b + 1, k, b_r, b_i);
          const size_t e = size_t(k) * V;
          (a_r - b_i).store(sar + e);
          (a_i + b_r).store(sai + e);
          if (k > 0) {
            const size_t en = size_t(q - k) * V;
            (a_r + b_i).store(sar + en);
            (b_r - a_i).store(sai + en);
          }
        }
      });
      const int cur = tile_fft<T, V>(sar, sai, sbr, sbi, q, lv.sub, lv.twq, true, scratch, {},
                                     ex.pooled);
      const T* zr = cur ? sbr : sar;
      const T* zi = cur ? sbi : sai;
      T* o0 = o + int64_t(2 * b) * os * V;
      T* o1 = o0 + os * V;
      const int64_t step = int64_t(r) * os * V;
      ex(q, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
          W::load(zr + k * V).store(o0 + k * step);
          W::load(zi + k * V).store(o1 + k * step);
        }
      });
    }
    inv(lev + 1, lr, li, o + int64_t(r - 1) * os * V, os * r, sar);
  }

  void inv_base(const T* hr, const T* hi, T* o, int64_t os, T* work) const {
    const int L = pl.base, nb = (L + 1) / 2;
    if (L == 1) {
      W::load(hr).store(o);
      return;
    }
    const size_t P = size_t(V) * L;
    T *ar = work, *ai = ar + P, *br = ai + P, *bi = br + P;
    ex(nb, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) {
        const size_t e = size_t(k) * V;
        const W xr = W::load(hr + e), xi = k ? W::load(hi + e) : W::zero();
        xr.store(ar + e);
        xi.store(ai + e);
        if (k > 0) {
          const size_t en = size_t(L - k) * V;
          xr.store(ar + en);
          (W::zero() - xi).store(ai + en);
        }
      }
    });
    const int cur =
        tile_fft<T, V>(ar, ai, br, bi, L, pl.base_sched, pl.twb, true, scratch, {}, ex.pooled);
    const T* zr = cur ? br : ar;
    ex(L, [&](int64_t k0, int64_t k1) {
      for (int64_t k = k0; k < k1; ++k) W::load(zr + k * V).store(o + k * os * V);
    });
  }
};

// Points per block of the transpose from rows to planes (at least one
// point of every subsequence): the block stays in L1 while its points move
// to their places in the planes.
constexpr int kBlock = 64;

// The first level reads the rows straight into decimated order, subsequence
// a of point i at a*q + i: the pairs' planes are then those of their
// subsequences, transformed in place, and their bins land back in them.
template <class T, int V>
void rfft_odd_v(const T* x, std::complex<T>* y, int64_t rows, int n, const OddPlan& pl) {
  using W = simd::lanes_of<T, V>;
  const int nb = n / 2 + 1;
  const OddLevel& lv = pl.levels[0];
  const int r = lv.r, q = lv.q;
  const size_t P = size_t(V) * n, PQ = size_t(V) * q;
  run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* cr = ts.grow_lines(4 * P);
    T *ci = cr + P, *orr = ci + P, *oi = orr + P;
    const int64_t row0 = t * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    const T* rp[V];
    lane_rows<T, V>(x, row0, nv, n, rp);
    // Blocks of ib points of every subsequence (ib*r points of the rows):
    // each subsequence's points then go out as one run of ib vectors.
    const int ib = std::max(1, kBlock / r);
    ex((q + ib - 1) / ib, [&](int64_t c0, int64_t c1) {
      T* blk = thread_area<T, OddGroup<T, V>>(size_t(ib) * r * V + 64 / sizeof(T));
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t i0 = c * ib;
        const int ic = int(std::min<int64_t>(ib, q - i0));
        const T* pa[V];
        for (int v = 0; v < V; ++v) pa[v] = rp[v] + i0 * r;
        tile::gather_real<V>(pa, ic * r, blk);
        for (int a = 0; a < r; ++a)
          for (int i = 0; i < ic; ++i)
            W::load(blk + size_t(a + r * i) * V).store(cr + (size_t(a) * q + i0 + i) * V);
      }
    });
    const OddGroup<T, V> g{pl, ex, ts.prime};
    for (int b = 0; 2 * b + 1 < r; ++b) {
      T *ar = cr + size_t(2 * b) * PQ, *ai = ar + PQ;
      const int cur = tile_fft<T, V>(ar, ai, orr, orr + PQ, q, lv.sub, lv.twq, false, ts.prime,
                                     {}, ex.pooled);
      g.unpack_pair(cur ? orr : ar, cur ? orr + PQ : ai, ar, ci + size_t(2 * b) * PQ, q);
    }
    // The last subsequence's bins overwrite it: it is read before any is
    // written.
    T* last = cr + size_t(r - 1) * PQ;
    g.fwd(1, last, 1, last, ci + size_t(r - 1) * PQ, orr);
    ex((q + 1) / 2, [&](int64_t k0, int64_t k1) {
      span_pass<T, V>(r, cr, ci, orr, oi, n, q, lv.twL, false, TileSpan{k0, k1}, ts.prime);
    });
    // The bins go out from the joining input's planes, free by now (the
    // scatter's own staging beats a block per chunk here).
    T *hr = cr, *hi = cr + size_t(nb) * V;
    ex(nb, [&](int64_t m0, int64_t m1) {
      OddGroup<T, V>::half_bins(orr, oi, n, q, m0, m1, hr + m0 * V, hi + m0 * V);
    });
    ex(nb, [&](int64_t m0, int64_t m1) {
      std::complex<T>* ry[V];
      for (int v = 0; v < nv; ++v) ry[v] = y + (row0 + v) * nb + m0;
      tile::scatter_complex<V>(hr + m0 * V, hi + m0 * V, ry, nv, int(m1 - m0), T(1), T(1),
                               false);
    });
  }, pl.poolable);
}

template <class T, int V>
void irfft_odd_v(const std::complex<T>* X, T* y, int64_t rows, int n, const OddPlan& pl) {
  const int nb = n / 2 + 1;
  const size_t P = size_t(V) * n, B = size_t(V) * nb;
  const T invn = T(1.0 / n);
  run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* o = ts.grow_lines(P + 2 * B + 4 * P);
    T *hr = o + P, *hi = hr + B, *work = hi + B;
    const int64_t row0 = t * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    ex(nb, [&](int64_t k0, int64_t k1) { tile_in<V>(X, row0, nv, nb, hr, hi, int(k0), int(k1)); });
    const OddGroup<T, V> g{pl, ex, ts.prime};
    g.inv(0, hr, hi, o, 1, work);
    ex(n, [&](int64_t k0, int64_t k1) {
      T* ya[V];
      for (int v = 0; v < nv; ++v) ya[v] = y + (row0 + v) * n + k0;
      tile::scatter_real<V>(o + k0 * V, ya, nv, int(k1 - k0), invn);
    });
  }, pl.poolable);
}

}  // namespace

bool real_odd_ok(int n) { return n > 0 && split_radix(n) != 0; }

template <class T>
void rfft_tile_odd(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const OddPlan pl(n);
  with_tile_lanes<T>(n, [&](auto v) { rfft_odd_v<T, decltype(v)::value>(x, y, rows, n, pl); });
}

template <class T>
void irfft_tile_odd(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const OddPlan pl(n);
  with_tile_lanes<T>(n, [&](auto v) { irfft_odd_v<T, decltype(v)::value>(X, y, rows, n, pl); });
}

template void rfft_tile_odd<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_odd<float>(const float*, std::complex<float>*, int64_t, int);
template void irfft_tile_odd<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_odd<float>(const std::complex<float>*, float*, int64_t, int);

}  // namespace orvane::cpu_engine
