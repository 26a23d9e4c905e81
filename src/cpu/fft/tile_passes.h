// The passes of the tile engine. Each reads n lane vectors from (ar, ai),
// runs n/r butterflies of radix r and writes all n lane vectors to (br, bi):
// butterfly tt (ii = tt % Ls, jj = tt / Ls) takes elements tt + a*Nt,
// multiplies input a by twn[a*ii*(n_tw/(r*Ls))] (conjugated when inverse),
// and stores output k at element jj*r*Ls + k*Ls + ii. No pass scales.
#pragma once
#include <immintrin.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "cpu/fft/scratch.h"  // prefetch_write

namespace orvane::cpu_engine {

// The input of the next tile group, asked for a few cache lines per
// butterfly while the passes of this group run: its loads then overlap the
// arithmetic instead of waiting on memory all at once when the group is
// gathered. Its output lines likewise, owned, so that the stores of its
// scatter find them in the caches.
struct TilePrefetch {
  const char* cur = nullptr;
  const char* end = nullptr;
  int per_step = 0;
  char* wcur = nullptr;  // lines to be written, asked for as owned
  char* wend = nullptr;
  int wper_step = 0;

  inline void step() {
    for (int i = 0; i < per_step && cur < end; ++i, cur += 64) _mm_prefetch(cur, _MM_HINT_T1);
    for (int i = 0; i < wper_step && wcur < wend; ++i, wcur += 64) prefetch_write(wcur, 64);
  }
  inline void rest() {
    for (; cur < end; cur += 64) _mm_prefetch(cur, _MM_HINT_T1);
    for (; wcur < wend; wcur += 64) prefetch_write(wcur, 64);
  }
};

// The butterflies [lo, hi) of a pass (hi < 0: to its end): a pass shared out
// over the pool runs in such spans (tile_fft, pooled). A fused 9x9 sweep
// counts its blocks of 81 points as its butterflies.
struct TileSpan {
  int64_t lo = 0;
  int64_t hi = -1;
  int64_t end(int64_t total) const { return hi < 0 || hi > total ? total : hi; }
};

// The lane counts the passes are built for: a whole lane vector (8 doubles,
// 16 floats) and half of one (4 doubles, 8 floats; the planes of long rows,
// which would not fit L2 at the whole width). M(arg, T, V) for each.
#define ORVANE_TILE_LANES(M, arg) \
  M(arg, double, 8) M(arg, double, 4) M(arg, float, 16) M(arg, float, 8)

#define ORVANE_TILE_PASS(name)                                                  \
  template <class T, int V>                                                     \
  void name(const T* ar, const T* ai, T* br, T* bi, int n, int Ls,              \
            const std::complex<double>* twn, int n_tw, bool inverse,            \
            TilePrefetch* pf = nullptr, TileSpan span = {});
ORVANE_TILE_PASS(tpass2)
ORVANE_TILE_PASS(tpass3)
ORVANE_TILE_PASS(tpass4)
ORVANE_TILE_PASS(tpass5)
ORVANE_TILE_PASS(tpass7)
ORVANE_TILE_PASS(tpass9)
ORVANE_TILE_PASS(tpass16)
ORVANE_TILE_PASS(tpass25)
// Two radix-9 passes, at Ls and at 9*Ls, in one sweep: the same values as
// tpass9 at Ls followed by tpass9 at 9*Ls, written to (br, bi).
ORVANE_TILE_PASS(tpass9x9)
#undef ORVANE_TILE_PASS

// The radices whose first pass can read the rows of a group themselves
// (tpass_rows): the single-level passes, 2, 3, 4, 5 and 7, and the
// two-level ones, 9, 16 and 25.
bool rows_pass_ok(int r);
// tpass_rows for the two-level radices 9, 16 and 25.
template <class T, int V>
void tpass_rows_two_level(const std::complex<T>* const* rp, T* br, T* bi, int n, int r,
                          bool inverse, TilePrefetch* pf = nullptr, TileSpan span = {});
// The first pass (Ls = 1) of radix r (rows_pass_ok) read from the rows
// rp[0 .. V-1] of a group instead of from gathered planes; the same values
// as tile::gather_complex followed by tpass<r>, written to (br, bi).
template <class T, int V>
void tpass_rows(const std::complex<T>* const* rp, T* br, T* bi, int n, int r, bool inverse,
                TilePrefetch* pf = nullptr, TileSpan span = {});

// Explicit instantiation of the pass tpass<R> for (T, V); with
// ORVANE_TILE_LANES(ORVANE_TILE_PASS_AT, R), for every lane count.
#define ORVANE_TILE_PASS_AT(R, T, V)                                          \
  template void tpass##R<T, V>(const T*, const T*, T*, T*, int, int,         \
                               const std::complex<double>*, int, bool, TilePrefetch*, TileSpan);

// Cosines and sines of the r-th roots for the folded prime butterfly:
// c[(k-1)*half + (m-1)] = cos(2*pi*((k*m) mod r)/r), s likewise, k, m = 1..half.
template <class T>
struct PrimeTab {
  int half = 0;
  std::vector<T> c, s;
};

// Cached per prime r (built on first request, never changed afterwards).
template <class T>
const PrimeTab<T>& prime_tab(int r);

// The primes from 11 to 47: inputs folded into sums and differences, real
// coefficients; folded_prime(r) says whether r is one of them.  Up to 47 it
// took 10-64 % less time than Rader's pass (the more, the smaller the
// prime) and 71 % less than the direct pass (rows of p * p points, one
// core, in the caches).
bool folded_prime(int r);
template <class T, int V>
void tpass_prime_real(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                      const std::complex<double>* twn, int n_tw, bool inverse,
                      const PrimeTab<T>& tab, std::vector<T>& scratch,
                      TilePrefetch* pf = nullptr, TileSpan span = {});

// Direct O(r^2) butterfly for any radix r >= 2.
template <class T, int V>
void tpass_prime(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                 const std::complex<double>* twn, int n_tw, bool inverse,
                 std::vector<T>& scratch);

// Rader's prime butterfly: a cyclic convolution of length L = p - 1 done with
// two inner tile transforms and the cached spectrum of the kernel.
template <class T>
struct RaderPlan {
  int p = 0;
  int L = 0;
  std::vector<int> perm_in;   // g^k mod p
  std::vector<int> perm_out;  // g^-k mod p
  std::vector<int> sched;     // schedule of the inner transforms (length L)
  std::vector<T> bhat_re, bhat_im;
};

// Cached per prime, direction and element type.
template <class T>
const RaderPlan<T>& rader_plan(int p, bool inverse);

template <class T, int V>
void tpass_rader(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                 const std::complex<double>* twn, int n_tw, bool inverse,
                 const RaderPlan<T>& rp, std::vector<T>& scratch);

}  // namespace orvane::cpu_engine
