// Pass driver and lane gather of the tile engine.
#include "cpu/fft/tile_engine.h"

#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

// Row pointers of a group; lanes past the last valid row repeat it.
template <class C, int V>
inline void lane_rows(const C* x, int64_t row0, int nv, int n, const C* (&rp)[V]) {
  for (int v = 0; v < V; ++v) rp[v] = x + (row0 + (v < nv ? v : nv - 1)) * int64_t(n);
}

template <class T, int V>
void tile_in_impl(const std::complex<T>* x, int64_t row0, int nv, int n, T* ar, T* ai) {
  const std::complex<T>* rp[V];
  lane_rows<std::complex<T>, V>(x, row0, nv, n, rp);
  tile::gather_complex(rp, n, ar, ai);
}

// Butterflies of a pass of radix r over n points that take a share of the
// prefetch: the Rader and direct prime passes take none.
int prefetch_steps(int n, int r) {
  switch (r) {
    case 2: case 3: case 4: case 5: case 7: case 9: case 11: case 13: case 16: case 25:
      return n / r;
    default:
      return 0;
  }
}

// Largest next group that tile_fft asks for while the passes run.
constexpr int64_t kMaxPrefetchBytes = 64 * 1024;

// Passes p and p + 1 of sched run as one sweep (tpass9x9).
bool fused_at(const std::vector<int>& sched, size_t p) {
  return sched[p] == 9 && p + 1 < sched.size() && sched[p + 1] == 9;
}

}  // namespace

int tile_sweeps(const std::vector<int>& sched) {
  int sweeps = 0;
  for (size_t p = 0; p < sched.size(); ++p, ++sweeps)
    if (fused_at(sched, p)) ++p;
  return sweeps;
}

void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar, double* ai) {
  tile_in_impl<double, 8>(x, row0, nv, n, ar, ai);
}

void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar, float* ai) {
  tile_in_impl<float, 16>(x, row0, nv, n, ar, ai);
}

template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch,
             const void* next, int64_t next_bytes) {
  // The lines of the next group are spread evenly over the butterflies of
  // the passes that take a share; what is left is asked for at the end. A
  // large next group is left to the hardware prefetchers: asked for whole,
  // it would push this group's planes out of L2.
  TilePrefetch pf;
  TilePrefetch* pfp = nullptr;
  if (next && next_bytes > 0 && next_bytes <= kMaxPrefetchBytes) {
    int64_t steps = 0;
    for (const int r : sched) steps += prefetch_steps(n, r);
    const int64_t lines = (next_bytes + 63) / 64;
    pf.cur = static_cast<const char*>(next);
    pf.end = pf.cur + lines * 64;
    pf.per_step = int(steps > 0 ? (lines + steps - 1) / steps : 0);
    pfp = &pf;
  }
  int cur = 0, Ls = 1;
  for (size_t p = 0; p < sched.size(); ++p) {
    const int r = sched[p];
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    if (fused_at(sched, p)) {
      tpass9x9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp);
      cur = 1 - cur;
      Ls *= 81;
      ++p;
      continue;
    }
    switch (r) {
      case 2: tpass2<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 3: tpass3<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 4: tpass4<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 5: tpass5<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 7: tpass7<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 9: tpass9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 16: tpass16<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 25: tpass25<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp); break;
      case 11:
      case 13:
        tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_tab<T>(r),
                               prime_scratch, pfp);
        break;
      default:
        if (r >= 17 && rader_ok(r))
          tpass_rader<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, rader_plan<T>(r, inverse),
                            prime_scratch);
        else
          tpass_prime<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_scratch);
    }
    cur = 1 - cur;
    Ls *= r;
  }
  if (pfp) pf.rest();
  return cur;
}

template int tile_fft<double, 8>(double*, double*, double*, double*, int, const std::vector<int>&,
                                  const std::complex<double>*, bool, std::vector<double>&,
                                  const void*, int64_t);
template int tile_fft<float, 16>(float*, float*, float*, float*, int, const std::vector<int>&,
                                 const std::complex<double>*, bool, std::vector<float>&,
                                 const void*, int64_t);

}  // namespace orvane::cpu_engine
