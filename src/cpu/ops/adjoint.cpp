// Overlap-add and padding fold of the framed adjoints.
#include "cpu/ops/adjoint.h"

#include <limits>
#include <new>

namespace orvane::cpu {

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
  HostBufT<T> gpad(size_t(batch) * size_t(full));
  const T* sc = scratch.data();
  T* gp = gpad.data();

  // Gather: every padded position sums the frames covering it, in ascending
  // frame order.  A block of positions of one row is filled frame by frame,
  // which keeps that order per position while streaming contiguous runs.
  parallel_for(batch * full, 4096, [&](int64_t q0, int64_t q1) {
    while (q0 < q1) {
      const int64_t b = q0 / full;
      const int64_t p0 = q0 - b * full;
      const int64_t p1 = std::min(full, p0 + (q1 - q0));
      T* acc = gp + b * full;
      std::fill(acc + p0, acc + p1, T(0));
      const int64_t t_first = frame_range(p0, n_fft, hop, nf).first;
      const int64_t t_last = frame_range(p1 - 1, n_fft, hop, nf).second;
      for (int64_t t = t_first; t <= t_last; ++t) {
        const int64_t s = t * hop;
        const int64_t lo = std::max(p0, s), hi = std::min(p1, s + n_fft);
        const T* f = sc + (b * nf + t) * n_fft;
        for (int64_t p = lo; p < hi; ++p) acc[p] += f[p - s];
      }
      q0 += p1 - p0;
    }
  });

  // Fold: each sample takes its contributions in ascending padded position:
  // the mirrored left edge, its own position, then the mirrored right edge.
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      T* g = gx + b * n;
      const T* v = gp + b * full;
      std::fill(g, g + n, T(0));
      const bool reflect = pad_mode == PadMode::Reflect && n >= 1;
      const int64_t in_lo = std::min(full, pad);              // first p with s >= 0
      const int64_t in_hi = std::max(in_lo, std::min(full, pad + n));  // first p with s >= n
      if (reflect)
        for (int64_t p = 0; p < in_lo; ++p) g[reflect_index(p - pad, n)] += v[p];
      for (int64_t p = in_lo; p < in_hi; ++p) g[p - pad] += v[p];
      if (reflect)
        for (int64_t p = in_hi; p < full; ++p) g[reflect_index(p - pad, n)] += v[p];
    }
  });
}

template void fold_frames_to_gx<float>(const HostBufT<float>&, int64_t, int64_t, int, int, bool,
                                       PadMode, int64_t, float*);
template void fold_frames_to_gx<double>(const HostBufT<double>&, int64_t, int64_t, int, int, bool,
                                        PadMode, int64_t, double*);

}  // namespace orvane::cpu
