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
  // A group of short rows is one contiguous block. Ask for a later one now,
  // far enough ahead (about 8 KiB) that it arrives before it is needed.
  if (nv == V) {
    const int64_t bytes = int64_t(V) * n * int64_t(sizeof(x[0]));
    const int64_t ahead = bytes >= 8192 ? 1 : 8192 / bytes;
    tile::prefetch_block(x + (row0 + ahead * V) * int64_t(n), bytes);
  }
  tile::gather_complex(rp, n, ar, ai);
}

}  // namespace

void tile_in(const std::complex<double>* x, int64_t row0, int nv, int n, double* ar, double* ai) {
  tile_in_impl<double, 8>(x, row0, nv, n, ar, ai);
}

void tile_in(const std::complex<float>* x, int64_t row0, int nv, int n, float* ar, float* ai) {
  tile_in_impl<float, 16>(x, row0, nv, n, ar, ai);
}

template <class T, int V>
int tile_fft(T* ar, T* ai, T* br, T* bi, int n, const std::vector<int>& sched,
             const std::complex<double>* twn, bool inverse, std::vector<T>& prime_scratch) {
  int cur = 0, Ls = 1;
  for (const int r : sched) {
    const T* sr = cur ? br : ar;
    const T* si = cur ? bi : ai;
    T* dr = cur ? ar : br;
    T* di = cur ? ai : bi;
    switch (r) {
      case 2: tpass2<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 3: tpass3<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 4: tpass4<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 5: tpass5<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 7: tpass7<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 9: tpass9<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 16: tpass16<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 25: tpass25<T, V>(sr, si, dr, di, n, Ls, twn, n, inverse); break;
      case 11:
      case 13:
        tpass_prime_real<T, V>(sr, si, dr, di, n, r, Ls, twn, n, inverse, prime_tab<T>(r),
                               prime_scratch);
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
  return cur;
}

template int tile_fft<double, 8>(double*, double*, double*, double*, int, const std::vector<int>&,
                                  const std::complex<double>*, bool, std::vector<double>&);
template int tile_fft<float, 16>(float*, float*, float*, float*, int, const std::vector<int>&,
                                 const std::complex<double>*, bool, std::vector<float>&);

}  // namespace orvane::cpu_engine
