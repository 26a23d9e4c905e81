// The odd real route (see real_odd.h): a plan of split levels down to a base
// length, run on the lane planes of one tile group.
#include "cpu/fft/real_odd.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "cpu/fft/once_cache.h"
#include "cpu/fft/scratch.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/tile_kernels.h"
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

// The radix the top level splits off: split_radix's, but where that is 3, 9
// or 25 the largest of n's factors 5, 7, 11, 13, whose joining pass takes
// its pairs packed (the unpack sweep costs more than the smaller radix);
// and 7 where n has it and split_radix's is 11 or 13: the join of 7 costs
// less per bin and the gather spreads each row over fewer planes, which
// gains more than the pairs' longer transforms cost (one core, min of 10
// alternated runs: rfft 1001 f64 4 % faster, irfft 7 %, 4095 and 15015
// 3-6 %; float 1-4 %).
int top_radix(int n) {
  const int r = split_radix(n);
  if ((r == 11 || r == 13) && n % 7 == 0) return 7;
  if (r != 3 && r != 9 && r != 25) return r;
  for (int p : {13, 11, 7, 5})
    if (n % p == 0) return p;
  return r;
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
    for (int r; (r = L == n ? top_radix(L) : split_radix(L)) != 0; L /= r) {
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

// One plan per length for the process: its levels and factorizations are
// fixed by n, and its tables are the process-wide twiddle tables.
const OddPlan& odd_plan(int n) {
  static OnceCache<int, OddPlan> cache;
  return cache.get(n, [=] { return std::make_unique<OddPlan>(n); });
}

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

// The forward joining pass of a prime radix R = 2H+1 whose pairs are still
// packed: inputs 2b and 2b+1 of butterfly k, (Z_k + conj Z_(q-k))/2 and
// (Z_k - conj Z_(q-k))/2i of pair b's spectrum (zr[b], zi[b]), are formed
// in registers, not in planes of their own that the pass reads back; input
// R-1, the last subsequence's bin k, is at (lr, li).  The arithmetic is the
// unpack's and then the prime pass's, to the bit.
template <class T, int V, int H>
void join_packed_prime(const T* const* zr, const T* const* zi, const T* lr, const T* li, T* br,
                       T* bi, int q, const std::complex<double>* twL, const PrimeTab<T>& tab,
                       int64_t k0, int64_t k1) {
  using W = simd::half_of<T>;
  using simd::fma;
  constexpr int HL = W::lanes;
  constexpr int R = 2 * H + 1;
  const int64_t out_step = int64_t(q) * V;
  T sc[H * H], cc[H * H];
  for (int j = 0; j < H * H; ++j) {
    sc[j] = tab.s[j];
    cc[j] = tab.c[j];
  }
  const W hv = W::bcast(T(0.5));
  for (int64_t k = k0; k < k1; ++k) {
    T wr[R] = {}, wi[R] = {};
    if (k > 0) tile::twiddle_row(twL, k, R, false, wr, wi);
    const size_t e = size_t(k) * V, en = size_t(k ? q - k : 0) * V;
    for (int h = 0; h < V; h += HL) {
      W gr[R], gi[R];
      for (int b = 0; b < H; ++b) {
        const W zkr = W::load(zr[b] + e + h), zki = W::load(zi[b] + e + h);
        const W znr = W::load(zr[b] + en + h), zni = W::load(zi[b] + en + h);
        gr[2 * b] = hv * (zkr + znr);
        gi[2 * b] = hv * (zki - zni);
        gr[2 * b + 1] = hv * (zki + zni);
        gi[2 * b + 1] = hv * (znr - zkr);
      }
      gr[R - 1] = W::load(lr + e + h);
      gi[R - 1] = W::load(li + e + h);
      if (k > 0)
        for (int a = 1; a < R; ++a) tile::cmul(gr[a], gi[a], W::bcast(wr[a]), W::bcast(wi[a]));
      T* dr = br + e + h;
      T* di = bi + e + h;
      tile::odd_butterfly<W, H>(gr, gi, cc, sc, [&](int kk, W re, W im) {
        re.store(dr + kk * out_step);
        im.store(di + kk * out_step);
      });
    }
  }
}

// The inverse joining pass of a prime radix R = 2H+1 that leaves its
// outputs packed: butterfly k's output a, times conj w_L^(ka), is bin k of
// subsequence a's spectrum; pair b's transform input A + iB (A, B the
// spectra of subsequences 2b, 2b+1) goes to (pr[b], pi[b]) at k and q - k,
// the last subsequence's bin k to (lr, li).  The arithmetic is the prime
// pass's and then the pairs' assembly, to the bit.
template <class T, int V, int H>
void join_inv_packed_prime(const T* cr, const T* ci, T* const* pr, T* const* pi, T* lr, T* li,
                           int q, const std::complex<double>* twL, const PrimeTab<T>& tab,
                           int64_t k0, int64_t k1) {
  using W = simd::half_of<T>;
  using simd::fma;
  using simd::fnma;
  constexpr int HL = W::lanes;
  constexpr int R = 2 * H + 1;
  const int64_t in_step = int64_t(q) * V;
  T sc[H * H], cc[H * H];
  for (int j = 0; j < H * H; ++j) {
    sc[j] = -tab.s[j];
    cc[j] = tab.c[j];
  }
  for (int64_t k = k0; k < k1; ++k) {
    const size_t e = size_t(k) * V, en = size_t(q - k) * V;
    for (int h = 0; h < V; h += HL) {
      W gr[R], gi[R];
      for (int a = 0; a < R; ++a) {
        gr[a] = W::load(cr + e + h + a * in_step);
        gi[a] = W::load(ci + e + h + a * in_step);
      }
      W yr[R], yi[R];
      tile::odd_butterfly<W, H>(gr, gi, cc, sc, [&](int kk, W re, W im) {
        yr[kk] = re;
        yi[kk] = im;
      });
      if (k > 0)
        for (int a = 1; a < R; ++a) {
          const std::complex<double> w = twL[k * a];  // conjugated: inverse
          const W wr = W::bcast(T(w.real())), wi = W::bcast(T(w.imag()));
          const W tr = fma(yi[a], wi, yr[a] * wr), ti = fnma(yr[a], wi, yi[a] * wr);
          yr[a] = tr;
          yi[a] = ti;
        }
      for (int b = 0; b < H; ++b) {
        const W a_r = yr[2 * b], a_i = yi[2 * b], b_r = yr[2 * b + 1], b_i = yi[2 * b + 1];
        (a_r - b_i).store(pr[b] + e + h);
        (a_i + b_r).store(pi[b] + e + h);
        if (k > 0) {
          (a_r + b_i).store(pr[b] + en + h);
          (b_r - a_i).store(pi[b] + en + h);
        }
      }
      yr[R - 1].store(lr + e + h);
      yi[R - 1].store(li + e + h);
    }
  }
}

// The most pairs a packed joining pass takes (radix 47).
constexpr int kPackedPairs = 23;

// The radices whose joining pass takes the pairs packed: every prime that
// runs as a prime pass of the tile engine, 5 and 7 with it.
#define ORVANE_PACKED_PRIMES(X) \
  X(5) X(7) X(11) X(13) X(17) X(19) X(23) X(29) X(31) X(37) X(41) X(43) X(47)

// Whether the top level's joining pass runs on packed pairs.
bool packed_join(int r) {
  switch (r) {
#define ORVANE_PACKED_CASE(p) case p:
    ORVANE_PACKED_PRIMES(ORVANE_PACKED_CASE)
#undef ORVANE_PACKED_CASE
      return true;
    default:
      return false;
  }
}

// The top level's joining pass on packed pairs, radix r (packed_join).
template <class T, int V>
void join_packed(int r, const T* const* zr, const T* const* zi, const T* lr, const T* li, T* br,
                 T* bi, int q, const std::complex<double>* twL, int64_t k0, int64_t k1) {
  const PrimeTab<T>& tab = prime_tab<T>(r);
  switch (r) {
#define ORVANE_PACKED_CASE(p)                                                                  \
  case p:                                                                                      \
    join_packed_prime<T, V, (p - 1) / 2>(zr, zi, lr, li, br, bi, q, twL, tab, k0, k1);       \
    break;
    ORVANE_PACKED_PRIMES(ORVANE_PACKED_CASE)
#undef ORVANE_PACKED_CASE
  }
}

// Whether the inverse's joining pass leaves its pairs packed: up to 13,
// where a butterfly's outputs stay in registers for their twiddles and the
// pairs' assembly (past it they spill, and the pass measured no faster).
bool packed_join_inv(int r) { return packed_join(r) && r <= 13; }

template <class T, int V>
void join_inv_packed(int r, const T* cr, const T* ci, T* const* pr, T* const* pi, T* lr, T* li,
                     int q, const std::complex<double>* twL, int64_t k0, int64_t k1) {
  const PrimeTab<T>& tab = prime_tab<T>(r);
  switch (r) {
#define ORVANE_PACKED_CASE(p)                                                                  \
  case p:                                                                                      \
    join_inv_packed_prime<T, V, (p - 1) / 2>(cr, ci, pr, pi, lr, li, q, twL, tab, k0, k1);   \
    break;
    ORVANE_PACKED_PRIMES(ORVANE_PACKED_CASE)
#undef ORVANE_PACKED_CASE
  }
}
#undef ORVANE_PACKED_PRIMES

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

  // Bins [m0, m1) of L (m0 <= m1 <= (L+1)/2), in place in the joining
  // pass's output: a bin of butterfly k = m mod q > (q-1)/2, never computed,
  // is the conjugate of bin L - m, which lies past (L-1)/2 and is never
  // written here.  The other bins are already where they belong.
  static void fill_half(T* orr, T* oi, int L, int q, int64_t m0, int64_t m1) {
    const int half = (q + 1) / 2;
    int64_t m = m0 + (half - m0 % q + q) % q;  // the first m >= m0 with m mod q == half
    if (m0 % q >= half) m = m0;
    while (m < m1) {
      const int64_t run_end = std::min<int64_t>(m1, m - m % q + q);
      for (; m < run_end; ++m) {
        const size_t e = size_t(m) * V, en = size_t(L - m) * V;
        W::load(orr + en).store(orr + e);
        (W::zero() - W::load(oi + en)).store(oi + e);
      }
      m += half;
    }
  }

  // Bins 0 .. (L-1)/2 of the real strided plane x into the planes (hr, hi).
  void fwd(size_t lev, const T* x, int64_t xs, T* hr, T* hi, T* work) const {
    if (lev == pl.levels.size()) return fwd_base(x, xs, hr, hi, work);
    const OddLevel& lv = pl.levels[lev];
    const int L = lv.L, r = lv.r, q = lv.q, half = (q + 1) / 2;
    const size_t PL = size_t(V) * L, PQ = size_t(V) * q;
    T *cr = work, *ci = cr + PL, *orr = ci + PL;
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
    // The joining pass writes its bins straight into (hr, hi): x, which may
    // be the same plane, has been read through by now.
    ex(half, [&](int64_t k0, int64_t k1) {
      span_pass<T, V>(r, cr, ci, hr, hi, L, q, lv.twL, false, TileSpan{k0, k1}, scratch);
    });
    ex((L + 1) / 2, [&](int64_t m0, int64_t m1) { fill_half(hr, hi, L, q, m0, m1); });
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
    const int L = lv.L, q = lv.q, half = (q + 1) / 2, hb = (L - 1) / 2;
    const size_t PL = size_t(V) * L;
    T *cr = work, *ci = cr + PL;
    ex(hb + 1, [&](int64_t k0, int64_t k1) {
      std::copy(hr + k0 * V, hr + k1 * V, cr + k0 * V);
      std::copy(hi + k0 * V, hi + k1 * V, ci + k0 * V);
    });
    W::zero().store(ci);
    ex(half, [&](int64_t k0, int64_t k1) { fill_upper(cr, ci, L, q, k0, k1); });
    inv_join(lev, o, os, false, work);
  }

  // The inputs of the joining butterflies [k0, k1) above (L-1)/2, bins
  // k + j*q > (L-1)/2 of the whole (Hermitian) spectrum, in place from the
  // bins below, which are all there.
  static void fill_upper(T* cr, T* ci, int L, int q, int64_t k0, int64_t k1) {
    const int hb = (L - 1) / 2;
    for (int64_t j = hb / q; j * q < L; ++j)
      for (int64_t k = k0; k < k1; ++k) {
        const int64_t m = k + j * q;
        if (m <= hb || m >= L) continue;
        const size_t e = size_t(m) * V, en = size_t(L - m) * V;
        W::load(cr + en).store(cr + e);
        (W::zero() - W::load(ci + en)).store(ci + e);
      }
  }

  // The rest of inv, the joining butterflies' inputs in the first planes of
  // work.  decimated: subsequence a goes to the plane at o + a*V*q (os is 1)
  // instead of to o + a*os*V in steps of r*os.
  void inv_join(size_t lev, T* o, int64_t os, bool decimated, T* work) const {
    const OddLevel& lv = pl.levels[lev];
    const int L = lv.L, r = lv.r, q = lv.q, half = (q + 1) / 2;
    const size_t PL = size_t(V) * L, PQ = size_t(V) * q;
    T *cr = work, *ci = cr + PL, *orr = ci + PL, *oi = orr + PL;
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
    // Decimated, the pair's transform ends in the planes of its two
    // subsequences: it starts there or in (sar, sai) by the parity of its
    // sweeps.
    const bool ends_second = tile_sweeps(lv.sub) & 1;
    for (int b = 0; 2 * b + 1 < r; ++b) {
      T *ar = sar, *ai = sai, *br = sbr, *bi = sbi;
      if (decimated) {
        T* d0 = o + size_t(2 * b) * PQ;
        if (ends_second) {
          br = d0;
          bi = d0 + PQ;
        } else {
          ar = d0;
          ai = d0 + PQ;
        }
      }
      // A + iB of the spectra A, B of subsequences 2b and 2b+1; above
      // (q-1)/2 from the conjugates of the bins below.
      ex(half, [&](int64_t k0, int64_t k1) {
        for (int64_t k = k0; k < k1; ++k) {
          W a_r, a_i, b_r, b_i;
          bin(2 * b, k, a_r, a_i);
          bin(2 * b + 1, k, b_r, b_i);
          const size_t e = size_t(k) * V;
          (a_r - b_i).store(ar + e);
          (a_i + b_r).store(ai + e);
          if (k > 0) {
            const size_t en = size_t(q - k) * V;
            (a_r + b_i).store(ar + en);
            (b_r - a_i).store(ai + en);
          }
        }
      });
      const int cur =
          tile_fft<T, V>(ar, ai, br, bi, q, lv.sub, lv.twq, true, scratch, {}, ex.pooled);
      if (decimated) continue;
      const T* zr = cur ? br : ar;
      const T* zi = cur ? bi : ai;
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
    if (decimated)
      inv(lev + 1, lr, li, o + size_t(r - 1) * PQ, 1, sar);
    else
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
    // Chunks of ib points of every subsequence (ib*r points of the rows),
    // transposed straight to their places in the subsequences' planes.
    const int ib = std::max(1, kBlock / r);
    ex((q + ib - 1) / ib, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t i0 = c * ib;
        const int ic = int(std::min<int64_t>(ib, q - i0));
        const T* pa[V];
        for (int v = 0; v < V; ++v) pa[v] = rp[v] + i0 * r;
        tile::gather_real_decimated<V>(pa, ic * r, r, q, cr + i0 * V);
      }
    });
    const OddGroup<T, V> g{pl, ex, ts.prime};
    // Packed, each pair's spectrum stays where its transform leaves it: in
    // its subsequences' planes of cr or of ci, which nothing else uses.
    const bool packed = packed_join(r);
    const T* zr[kPackedPairs];
    const T* zi[kPackedPairs];
    for (int b = 0; 2 * b + 1 < r; ++b) {
      T *ar = cr + size_t(2 * b) * PQ, *ai = ar + PQ;
      if (packed) {
        T *br = ci + size_t(2 * b) * PQ, *bi = br + PQ;
        const int cur =
            tile_fft<T, V>(ar, ai, br, bi, q, lv.sub, lv.twq, false, ts.prime, {}, ex.pooled);
        zr[b] = cur ? br : ar;
        zi[b] = cur ? bi : ai;
        continue;
      }
      const int cur = tile_fft<T, V>(ar, ai, orr, orr + PQ, q, lv.sub, lv.twq, false, ts.prime,
                                     {}, ex.pooled);
      g.unpack_pair(cur ? orr : ar, cur ? orr + PQ : ai, ar, ci + size_t(2 * b) * PQ, q);
    }
    // The last subsequence's bins overwrite it: it is read before any is
    // written.
    T* last = cr + size_t(r - 1) * PQ;
    T* last_i = ci + size_t(r - 1) * PQ;
    g.fwd(1, last, 1, last, last_i, orr);
    ex((q + 1) / 2, [&](int64_t k0, int64_t k1) {
      if (packed)
        join_packed<T, V>(r, zr, zi, last, last_i, orr, oi, q, lv.twL, k0, k1);
      else
        span_pass<T, V>(r, cr, ci, orr, oi, n, q, lv.twL, false, TileSpan{k0, k1}, ts.prime);
    });
    // The bins go out from the joining pass's own planes once the missing
    // ones of each chunk are filled in (they read only bins past the half).
    ex(nb, [&](int64_t m0, int64_t m1) {
      OddGroup<T, V>::fill_half(orr, oi, n, q, m0, m1);
      std::complex<T>* ry[V];
      for (int v = 0; v < nv; ++v) ry[v] = y + (row0 + v) * nb + m0;
      tile::scatter_complex<V>(orr + m0 * V, oi + m0 * V, ry, nv, int(m1 - m0), T(1), T(1),
                               false);
    });
  }, pl.poolable);
}

template <class T, int V>
void irfft_odd_v(const std::complex<T>* X, T* y, int64_t rows, int n, const OddPlan& pl) {
  using W = simd::lanes_of<T, V>;
  const int nb = n / 2 + 1;
  const OddLevel& lv = pl.levels[0];
  const int r = lv.r, q = lv.q;
  const size_t P = size_t(V) * n;
  const T invn = T(1.0 / n);
  run_tile_groups((rows + V - 1) / V, V, n, [&](int64_t t, const TileExec& ex) {
    TileScratch<T>& ts = tile_scratch<T>();
    T* o = ts.grow_lines(5 * P);
    T *cr = o + P, *ci = cr + P;
    const int64_t row0 = t * V;
    const int nv = int(std::min<int64_t>(V, rows - row0));
    // The bins go straight to the joining butterflies' inputs, which the
    // upper half then reads from.
    ex(nb, [&](int64_t k0, int64_t k1) { tile_in<V>(X, row0, nv, nb, cr, ci, int(k0), int(k1)); });
    W::zero().store(ci);
    ex((q + 1) / 2, [&](int64_t k0, int64_t k1) {
      OddGroup<T, V>::fill_upper(cr, ci, n, q, k0, k1);
    });
    const OddGroup<T, V> g{pl, ex, ts.prime};
    if (packed_join_inv(r)) {
      // Each pair's transform input comes straight out of the joining pass,
      // in the planes from which its transform ends in its subsequences'
      // planes of o (by the parity of its sweeps).
      const size_t PQ = size_t(V) * q;
      const int half = (q + 1) / 2;
      T *orr = ci + P, *oi = orr + P;
      T *lr = oi, *li = oi + size_t(half) * V;
      T *sbr = li + size_t(half) * V, *sbi = sbr + PQ;
      const bool ends_second = tile_sweeps(lv.sub) & 1;
      T* pr[kPackedPairs];
      T* pi[kPackedPairs];
      for (int b = 0; 2 * b + 1 < r; ++b) {
        pr[b] = (ends_second ? orr : o) + size_t(2 * b) * PQ;
        pi[b] = pr[b] + PQ;
      }
      ex(half, [&](int64_t k0, int64_t k1) {
        join_inv_packed<T, V>(r, cr, ci, pr, pi, lr, li, q, lv.twL, k0, k1);
      });
      for (int b = 0; 2 * b + 1 < r; ++b) {
        T* d0 = o + size_t(2 * b) * PQ;
        tile_fft<T, V>(pr[b], pi[b], ends_second ? d0 : sbr, ends_second ? d0 + PQ : sbi, q,
                       lv.sub, lv.twq, true, ts.prime, {}, ex.pooled);
      }
      g.inv(1, lr, li, o + size_t(r - 1) * PQ, 1, cr);
    } else {
      g.inv_join(0, o, 1, true, cr);
    }
    // Subsequence a of point i is at a*q + i: chunks of ib points of every
    // subsequence go out to ib*r points of the rows.
    const int ib = std::max(1, kBlock / r);
    ex((q + ib - 1) / ib, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t i0 = c * ib;
        const int ic = int(std::min<int64_t>(ib, q - i0));
        T* ya[V];
        for (int v = 0; v < nv; ++v) ya[v] = y + (row0 + v) * n + i0 * r;
        tile::scatter_real_decimated<V>(o + i0 * V, r, q, ya, nv, ic * r, invn);
      }
    });
  }, pl.poolable);
}

}  // namespace

bool real_odd_ok(int n) { return n > 0 && split_radix(n) != 0; }

template <class T>
void rfft_tile_odd(const T* x, std::complex<T>* y, int64_t rows, int n) {
  const OddPlan& pl = odd_plan(n);
  with_tile_lanes<T>(n, [&](auto v) { rfft_odd_v<T, decltype(v)::value>(x, y, rows, n, pl); });
}

template <class T>
void irfft_tile_odd(const std::complex<T>* X, T* y, int64_t rows, int n) {
  const OddPlan& pl = odd_plan(n);
  with_tile_lanes<T>(n, [&](auto v) { irfft_odd_v<T, decltype(v)::value>(X, y, rows, n, pl); });
}

template void rfft_tile_odd<double>(const double*, std::complex<double>*, int64_t, int);
template void rfft_tile_odd<float>(const float*, std::complex<float>*, int64_t, int);
template void irfft_tile_odd<double>(const std::complex<double>*, double*, int64_t, int);
template void irfft_tile_odd<float>(const std::complex<float>*, float*, int64_t, int);

}  // namespace orvane::cpu_engine
