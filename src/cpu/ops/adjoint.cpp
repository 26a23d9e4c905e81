// Overlap-add and padding fold of the framed adjoints.
#include "cpu/ops/adjoint.h"

#include "cpu/ops/adjoint_fold.h"

namespace orvane::cpu {

template <typename T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx) {
  if (batch <= 0) return;
  if (nf <= 0) {
    std::fill(gx, gx + batch * n, T(0));
    return;
  }
  FoldTarget<T> target(batch, nf, n_fft, hop, center, pad_mode, n, gx);
  const int64_t full = target.full();
  const T* sc = scratch.data();
  // Gather: every padded position sums the frames covering it, in ascending
  // frame order.  A block of positions is filled frame by frame, which keeps
  // that order per position while streaming contiguous runs.
  parallel_for(batch * full, 4096, [&](int64_t q0, int64_t q1) {
    while (q0 < q1) {
      const int64_t b = q0 / full;
      const int64_t p0 = q0 - b * full;
      const int64_t p1 = std::min(full, p0 + (q1 - q0));
      target.clear(b, p0, p1);
      const int64_t t_first = frame_range(p0, n_fft, hop, nf).first;
      const int64_t t_last = frame_range(p1 - 1, n_fft, hop, nf).second;
      for (int64_t t = t_first; t <= t_last; ++t) {
        const int64_t s = t * hop;
        const int64_t lo = std::max(p0, s), hi = std::min(p1, s + n_fft);
        if (lo < hi) target.add(b, lo, hi, sc + (b * nf + t) * n_fft + (lo - s));
      }
      q0 += p1 - p0;
    }
  });
  target.finish();
}

template void fold_frames_to_gx<float>(const HostBufT<float>&, int64_t, int64_t, int, int, bool,
                                       PadMode, int64_t, float*);
template void fold_frames_to_gx<double>(const HostBufT<double>&, int64_t, int64_t, int, int, bool,
                                        PadMode, int64_t, double*);

}  // namespace orvane::cpu
