/*
 * Prepares what the transform and its adjoint read per octave: the chain of half-rate signals, a
 * level's frame count, and kernel rows trimmed to their nonzero bins. Each level is filtered from
 * the one below it, so they are built in rising order. Kernel values are copied, while level 0
 * stays the caller's pointer and must outlive the pyramid.
 */
#include "cpu/ops/cqt_kernel.h"

#include <stdexcept>
#include <string>

namespace orvane::cpu::cqt_detail {

template <typename T>
Pyramid<T>::Pyramid(const T* x_, int64_t B_, int64_t L, int n_levels,
                    const std::vector<CqtOctaveHost>& octs, const std::vector<T>& taps)
    : x(x_), B(B_) {
  if (n_levels < 1)
    throw std::invalid_argument("n_levels must be >= 1, got " + std::to_string(n_levels));
  const int count = levels_used(n_levels, octs);
  lens.assign(count, L);
  levels.resize(count);
  for (int l = 1; l < count; ++l) {
    // Rounds up to match hb_decimate's output length: L = 5 gives 5, 3, 2.
    lens[l] = (lens[l - 1] + 1) / 2;
    levels[l] = HostBufT<T>(size_t(B) * size_t(lens[l]));
    hb_decimate(level(l - 1), B, lens[l - 1], taps, levels[l].data());
  }
}

int64_t octave_frames(int64_t slen, int n_fft, int hop) {
  const int64_t plen = slen + 2 * int64_t(n_fft / 2);
  if (plen < n_fft)
    throw std::invalid_argument("input of " + std::to_string(plen) +
                                " samples is shorter than n_fft with center=False");
  // With slen = 10, n_fft = 4 and hop = 3, plen is 14 and 4 frames fit.
  return (plen - n_fft) / hop + 1;
}

template <typename T>
Kernel<T>::Kernel(const CqtOctaveHost& oc) : rows(oc.rows), nb(oc.n_fft / 2 + 1) {
  lo.assign(rows, 0);
  hi.assign(rows, 0);
  wr2.assign(size_t(rows) * 2 * nb, T(0));
  wi2.assign(size_t(rows) * 2 * nb, T(0));
  for (int r = 0; r < rows; ++r) {
    const double* a = oc.re + size_t(r) * nb;
    const double* b = oc.im + size_t(r) * nb;
    // Zeros between nonzero bins stay inside the span; an all-zero row ends with l = h = nb, so
    // project sums nothing.
    int l = 0, h = nb;
    while (l < h && a[l] == 0.0 && b[l] == 0.0) ++l;
    while (h > l && a[h - 1] == 0.0 && b[h - 1] == 0.0) --h;
    lo[r] = l;
    hi[r] = h;
    T* pr = wr2.data() + size_t(r) * 2 * nb;
    T* pi = wi2.data() + size_t(r) * 2 * nb;
    for (int k = l; k < h; ++k) {
      pr[2 * k] = pr[2 * k + 1] = T(a[k]);
      pi[2 * k] = pi[2 * k + 1] = T(b[k]);
    }
  }
}

template struct Pyramid<float>;
template struct Pyramid<double>;
template struct Kernel<float>;
template struct Kernel<double>;

}  // namespace orvane::cpu::cqt_detail
