// Overlap-add and padding fold of the framed adjoints.
#include "cpu/ops/adjoint.h"

#include <limits>
#include <new>

namespace orvane::cpu {

namespace {

// dst[p - p0] = sum over the frames covering padded position p of row b, in
// ascending frame order, for p in [p0, p1).  Filled frame by frame, which
// keeps that order per position while streaming contiguous runs.
template <typename T>
void gather_positions(const T* sc, int64_t b, int64_t nf, int n_fft, int hop, int64_t p0,
                      int64_t p1, T* dst) {
  if (p0 >= p1) return;
  std::fill(dst, dst + (p1 - p0), T(0));
  const int64_t t_first = frame_range(p0, n_fft, hop, nf).first;
  const int64_t t_last = frame_range(p1 - 1, n_fft, hop, nf).second;
  for (int64_t t = t_first; t <= t_last; ++t) {
    const int64_t s = t * hop;
    const int64_t lo = std::max(p0, s), hi = std::min(p1, s + n_fft);
    const T* f = sc + (b * nf + t) * n_fft + (lo - s);
    T* d = dst + (lo - p0);
    for (int64_t j = 0; j < hi - lo; ++j) d[j] += f[j];
  }
}

}  // namespace

template <typename T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx) {
  if (batch <= 0) return;
  if (nf <= 0) {
    std::fill(gx, gx + batch * n, T(0));
    return;
  }
  const int64_t pad = center ? n_fft / 2 : 0;
  // The padded span can exceed any buffer when hop is huge: refuse it before
  // the sizes overflow.
  const int64_t limit = std::numeric_limits<int64_t>::max() / int64_t(sizeof(T)) / batch;
  if (nf - 1 > (limit - n_fft) / hop) throw std::bad_alloc();
  const int64_t full = int64_t(hop) * (nf - 1) + n_fft;
  const T* sc = scratch.data();
  const bool reflect = pad_mode == PadMode::Reflect && n >= 1;
  // Positions [lo, hi) of the padded span are signal samples lo - pad ...
  const int64_t lo = std::min(full, pad);
  const int64_t hi = std::max(lo, std::min(full, pad + n));

  // Every sample takes its contributions in ascending padded position: the
  // mirrored left edge, its own position, then the mirrored right edge.  When
  // each edge mirrors at most once onto a sample (pads shorter than the
  // signal), own + left equals left + own exactly, so the samples are
  // gathered straight into gx and only the edges go through a buffer.
  const bool direct = !reflect || (pad <= n - 1 && full - pad <= 2 * n - 1);
  if (direct) {
    const int64_t edge = reflect ? lo + (full - hi) : 0;
    HostBufT<T> ebuf(size_t(batch) * size_t(edge));
    T* eb = ebuf.data();
    parallel_for(batch * full, 4096, [&](int64_t q0, int64_t q1) {
      while (q0 < q1) {
        const int64_t b = q0 / full;
        const int64_t p0 = q0 - b * full;
        const int64_t p1 = std::min(full, p0 + (q1 - q0));
        if (reflect) {
          gather_positions(sc, b, nf, n_fft, hop, p0, std::min(p1, lo), eb + b * edge + p0);
          const int64_t r0 = std::max(p0, hi);
          gather_positions(sc, b, nf, n_fft, hop, r0, p1, eb + b * edge + lo + (r0 - hi));
        }
        const int64_t m0 = std::max(p0, lo), m1 = std::min(p1, hi);
        gather_positions(sc, b, nf, n_fft, hop, m0, m1, gx + b * n + (m0 - pad));
        q0 += p1 - p0;
      }
    });
    parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        T* g = gx + b * n;
        std::fill(g + (hi - pad), g + n, T(0));  // samples no frame reaches
        if (!reflect) continue;
        const T* e = eb + b * edge;
        for (int64_t p = 0; p < lo; ++p) g[reflect_index(p - pad, n)] += e[p];
        for (int64_t p = hi; p < full; ++p) g[reflect_index(p - pad, n)] += e[lo + (p - hi)];
      }
    });
    return;
  }

  // Pads longer than the signal fold several times: the whole padded
  // gradient first, then every position onto its sample in order.
  HostBufT<T> gpad(size_t(batch) * size_t(full));
  T* gp = gpad.data();
  parallel_for(batch * full, 4096, [&](int64_t q0, int64_t q1) {
    while (q0 < q1) {
      const int64_t b = q0 / full;
      const int64_t p0 = q0 - b * full;
      const int64_t p1 = std::min(full, p0 + (q1 - q0));
      gather_positions(sc, b, nf, n_fft, hop, p0, p1, gp + b * full + p0);
      q0 += p1 - p0;
    }
  });
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      T* g = gx + b * n;
      const T* v = gp + b * full;
      std::fill(g, g + n, T(0));
      for (int64_t p = 0; p < lo; ++p) g[reflect_index(p - pad, n)] += v[p];
      for (int64_t p = lo; p < hi; ++p) g[p - pad] += v[p];
      for (int64_t p = hi; p < full; ++p) g[reflect_index(p - pad, n)] += v[p];
    }
  });
}

template void fold_frames_to_gx<float>(const HostBufT<float>&, int64_t, int64_t, int, int, bool,
                                       PadMode, int64_t, float*);
template void fold_frames_to_gx<double>(const HostBufT<double>&, int64_t, int64_t, int, int, bool,
                                        PadMode, int64_t, double*);

}  // namespace orvane::cpu
