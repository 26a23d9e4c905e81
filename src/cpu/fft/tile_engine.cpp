// Pass driver and lane gather of the tile engine.
#include "cpu/fft/tile_engine.h"

#include "cpu/fft/tile_io.h"
#include "cpu/fft/tile_jobs.h"
#include "cpu/fft/tile_passes.h"

namespace orvane::cpu_engine {

namespace {

// Points [k0, k1) of the rows of a group (rows[v]: the row of lane v) into
// the planes.
template <int V, class T>
void gather_span(const std::complex<T>* const* rows, int64_t k0, int64_t k1, T* ar, T* ai) {
  const std::complex<T>* rp[V];
  for (int v = 0; v < V; ++v) rp[v] = rows[v] + k0;
  tile::gather_complex<V>(rp, int(k1 - k0), ar + k0 * V, ai + k0 * V);
}

}  // namespace

template <int V, class T>
void tile_in(const std::complex<T>* x, int64_t row0, int nv, int n, T* ar, T* ai, int k0,
             int k1) {
  if (k1 < 0 || k1 > n) k1 = n;
  if (k0 >= k1) return;
  const std::complex<T>* rp[V];
  lane_rows<std::complex<T>, V>(x, row0, nv, n, rp);
  gather_span<V>(rp, k0, k1, ar, ai);
}

namespace {

// The passes that run in spans of their butterflies and take a share of the
// prefetch: all but the Rader and direct prime passes.
bool span_pass(int r) {
  switch (r) {
    case 2: case 3: case 4: case 5: case 7: case 9: case 16: case 25:
      return true;
    default:
      return folded_prime(r);
  }
}

// Butterflies of a pass of radix r over n points that take a share of the
// prefetch.
int prefetch_steps(int n, int r) { return span_pass(r) ? n / r : 0; }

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

bool tile_writes_ahead(const std::vector<int>& sched, int64_t group_out_bytes) {
  if (group_out_bytes > kTileFetchBytes) return false;
  for (const int r : sched)
    if (span_pass(r)) return true;
  return false;
}

bool tile_poolable(const std::vector<int>& sched) {
  for (const int r : sched)
    if (!span_pass(r)) return false;
  return true;
}

template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch,
             const TileAhead& ahead, bool pooled, const std::complex<T>* const* rows) {
  // The lines of the next group are spread evenly over the butterflies of
  // the passes that take a share; what is left is asked for at the end.
  TilePrefetch pf;
  TilePrefetch* pfp = nullptr;
  if (!pooled) {
    int64_t steps = 0;
    for (const int r : sched) steps += prefetch_steps(n, r);
    auto share = [&](int64_t bytes) {
      return int(steps > 0 ? ((bytes + 63) / 64 + steps - 1) / steps : 0);
    };
    if (ahead.in && ahead.in_bytes > 0 && ahead.in_bytes <= kTileFetchBytes) {
      pf.cur = static_cast<const char*>(ahead.in);
      pf.end = pf.cur + (ahead.in_bytes + 63) / 64 * 64;
      pf.per_step = share(ahead.in_bytes);
      pfp = &pf;
    }
    if (ahead.out && ahead.out_bytes > 0 && ahead.out_bytes <= kTileFetchBytes) {
      // From the line that holds the first byte to the one that holds the last.
      const auto at = reinterpret_cast<uintptr_t>(ahead.out);
      const uintptr_t first = at & ~uintptr_t(63);
      const uintptr_t last = (at + uintptr_t(ahead.out_bytes) - 1) & ~uintptr_t(63);
      pf.wcur = reinterpret_cast<char*>(first);
      pf.wend = reinterpret_cast<char*>(last + 64);
      pf.wper_step = share(int64_t(last + 64 - first));
      pfp = &pf;
    }
  }
  // A pass over spans of its butterflies: all of them, or (pooled) a few
  // spans per thread on the pool, ending before the next pass starts.
  const TileExec exec{pooled};
  auto run = [&](int64_t units, auto&& pass) {
    exec(units, [&](int64_t lo, int64_t hi) { pass(TileSpan{lo, hi}); });
  };
  int cur = 0, Ls = 1;
  size_t p = 0;
  if (rows && !sched.empty() && rows_pass_ok(sched[0]) && !fused_at(sched, 0)) {
    run(n / sched[0], [&](TileSpan sp) {
      tpass_rows<T, V>(rows, br, bi, n, sched[0], inverse, pfp, sp);
    });
    cur = 1;
    Ls = sched[0];
    p = 1;
  } else if (rows) {
    exec(n, [&](int64_t k0, int64_t k1) { gather_span<V>(rows, k0, k1, ar, ai); });
  }
  for (; p < sched.size(); ++p) {
    const int r = sched[p];
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    if (fused_at(sched, p)) {
      run(n / 81, [&](TileSpan sp) {
        tpass9x9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse, pfp, sp);
      });
      cur = 1 - cur;
      Ls *= 81;
      ++p;
      continue;
    }
    auto fixed = [&](auto pass) {
      run(n / r, [&](TileSpan sp) { pass(sr, si, dr, di, n, Ls, twn, n, inverse, pfp, sp); });
    };
    switch (r) {
      case 2: fixed(tpass2<T, V>); break;
      case 3: fixed(tpass3<T, V>); break;
      case 4: fixed(tpass4<T, V>); break;
      case 5: fixed(tpass5<T, V>); break;
      case 7: fixed(tpass7<T, V>); break;
      case 9: fixed(tpass9<T, V>); break;
      case 16: fixed(tpass16<T, V>); break;
      case 25: fixed(tpass25<T, V>); break;
      default:
        if (folded_prime(r))
          run(n / r, [&](TileSpan sp) {
            tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_tab<T>(r),
                                   prime_scratch, pfp, sp);
          });
        else if (rader_ok(r))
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

#define ORVANE_TILE_FFT(unused, T, V)                                                     \
  template int tile_fft<T, V>(T*, T*, T*, T*, int, const std::vector<int>&,                \
                              const std::complex<double>*, bool, std::vector<T>&,          \
                              const TileAhead&, bool, const std::complex<T>* const*);      \
  template void tile_in<V, T>(const std::complex<T>*, int64_t, int, int, T*, T*, int, int);
ORVANE_TILE_LANES(ORVANE_TILE_FFT, _)
#undef ORVANE_TILE_FFT

}  // namespace orvane::cpu_engine
