// Chroma: constant-Q magnitudes folded into classes, each frame divided by
// its largest class; and its gradient with that peak held constant.
#include <algorithm>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/cqt.h"

namespace orvane::cpu {

namespace {

// Class sums of frame (b, t) into acc and the frame's peak, floored at 1e-30.
template <typename T>
inline T class_sums(const T* mag, int64_t b, int64_t t, int n_bins, int64_t nf, const int64_t* cls,
                    std::vector<T>& acc) {
  // The caller reuses acc from frame to frame, so the previous frame's sums must be cleared.
  std::fill(acc.begin(), acc.end(), T(0));
  // Magnitudes are laid out [batch][bin][frame], so the bins of one frame lie nf elements apart.
  const T* m = mag + b * n_bins * nf + t;
  // Several bins may share a class; cls[i] must lie in [0, n_chroma), as it indexes acc directly.
  for (int i = 0; i < n_bins; ++i) acc[cls[i]] += m[i * nf];
  // The small start value keeps the caller's reciprocal finite: a silent frame gives 0 * 1e30 = 0
  // instead of 0 / 0.
  T peak = T(1e-30);
  for (const T a : acc)
    if (!(a <= peak)) peak = a;
  return peak;
}

// Rows no octave covers read as zero.
template <typename T>
HostBufT<T> cqt_magnitudes(const T* x, int64_t B, int64_t L, int n_levels,
                           const std::vector<CqtOctaveHost>& octs, const double* taps64,
                           int n_bins, int64_t nf) {
  const size_t count = size_t(B) * size_t(n_bins) * size_t(nf);
  HostBufT<T> mag(count);
  std::fill(mag.data(), mag.data() + count, T(0));
  cqt_forward<T>(x, B, L, n_levels, octs, taps64, n_bins, nf, Output::Magnitude, 0.0, mag.data());
  return mag;
}

}  // namespace

template <typename T>
void chroma_forward(const T* x, int64_t B, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                    int64_t nf, const int64_t* cls, int n_chroma, T* out) {
  const HostBufT<T> mag = cqt_magnitudes(x, B, L, n_levels, octs, taps64, n_bins, nf);
  const int64_t items = B * nf;
  // The cost per frame is taken as at least 1, so the grain is never computed from zero bins.
  parallel_for(items, chunk_grain(std::max(1, n_bins), items), [&](int64_t q0, int64_t q1) {
    // One accumulator per chunk, so concurrent chunks do not share sums and frames do not
    // allocate.
    std::vector<T> acc(n_chroma);
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t b = q / nf, t = q % nf;
      // Class sums 1, 4, 2 have peak 4, so inv is 0.25 and the frame becomes 0.25, 1, 0.5.
      const T inv = T(1) / class_sums(mag.data(), b, t, n_bins, nf, cls, acc);
      T* o = out + b * n_chroma * nf + t;
      for (int c = 0; c < n_chroma; ++c) o[c * nf] = acc[c] * inv;
    }
  });
}

// Recomputes the magnitudes, turns the class gradients into one gradient per bin and frame, then
// hands those to the constant-Q adjoint, which takes them back to the signal.
template <typename T>
void chroma_backward(const FrameView<T>& g, const T* x, int64_t B, int64_t L, int n_levels,
                     const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                     int64_t nf, const int64_t* cls, int n_chroma, T* gx) {
  const HostBufT<T> mag = cqt_magnitudes(x, B, L, n_levels, octs, taps64, n_bins, nf);
  // Every element of gmag is written by the frame loop.
  HostBufT<T> gmag(size_t(B) * size_t(n_bins) * size_t(nf));
  const int64_t items = B * nf;
  parallel_for(items, chunk_grain(std::max(1, n_bins), items), [&](int64_t q0, int64_t q1) {
    std::vector<T> acc(n_chroma);
    for (int64_t q = q0; q < q1; ++q) {
      const int64_t b = q / nf, t = q % nf;
      // Only the peak is needed here; the class sums left in acc are not read.
      const T inv = T(1) / class_sums(mag.data(), b, t, n_bins, nf, cls, acc);
      const T* gc = g.frame(b, t);
      const int64_t sc = g.s.sc;
      T* gm = gmag.data() + b * n_bins * nf + t;
      // With the peak constant, a class is inv times the plain sum of its bins, so each bin
      // receives its class's gradient times inv. Bins of the same class get equal values: inv 0.25
      // and class gradient 2 give 0.5 to each.
      for (int i = 0; i < n_bins; ++i) gm[i * nf] = inv * gc[cls[i] * sc];
    }
  });
  // Describes gmag's layout to the adjoint: batch items n_bins * nf apart, frames adjacent, bins
  // nf apart. It must change together with the indexing of gm above.
  const FrameStrides rows_of_frames{n_bins * nf, 1, nf};
  cqt_adjoint_forward<T>(x, gmag.data(), rows_of_frames, B, L, n_levels, octs, taps64, nf,
                         Output::Magnitude, 0.0, gx);
}

template void chroma_forward<float>(const float*, int64_t, int64_t, int,
                                    const std::vector<CqtOctaveHost>&, const double*, int, int64_t,
                                    const int64_t*, int, float*);
template void chroma_forward<double>(const double*, int64_t, int64_t, int,
                                     const std::vector<CqtOctaveHost>&, const double*, int,
                                     int64_t, const int64_t*, int, double*);
template void chroma_backward<float>(const FrameView<float>&, const float*, int64_t, int64_t,
                                     int, const std::vector<CqtOctaveHost>&, const double*, int,
                                     int64_t, const int64_t*, int, float*);
template void chroma_backward<double>(const FrameView<double>&, const double*, int64_t, int64_t,
                                      int, const std::vector<CqtOctaveHost>&, const double*, int,
                                      int64_t, const int64_t*, int, double*);

}  // namespace orvane::cpu
