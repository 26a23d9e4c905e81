// Forward constant-Q transform: per octave, the boxcar STFT of its level
// (zero-padded by n_fft/2 per side, which is the centred STFT with constant
// padding) followed by the projection of every frame onto the kernel rows.
#include <cmath>
#include <complex>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/cqt.h"
#include "cpu/ops/cqt_kernel.h"
#include "cpu/ops/stft.h"

namespace orvane::cpu {

using namespace cqt_detail;

namespace {

template <typename T>
inline void put(Output mode, T re, T im, T eps, void* out, int64_t o) {
  switch (mode) {
    case Output::Complex: static_cast<std::complex<T>*>(out)[o] = {re, im}; break;
    case Output::Magnitude: static_cast<T*>(out)[o] = std::sqrt(std::fma(re, re, im * im)); break;
    case Output::Power: static_cast<T*>(out)[o] = std::fma(re, re, im * im); break;
    case Output::DB:
      static_cast<T*>(out)[o] = T(10) * std::log10(std::fma(re, re, im * im) + eps);
      break;
  }
}

}  // namespace

template <typename T>
void cqt_forward(const T* x, int64_t B, int64_t L, int n_levels,
                 const std::vector<CqtOctaveHost>& octs, const double* taps64, int n_bins,
                 int64_t nf, Output mode, double eps, void* out_) {
  using C = std::complex<T>;
  const auto taps = taps_as<T>(taps64);
  const Pyramid<T> pyr(x, B, L, n_levels, octs, taps);
  const T epsT = T(eps);

  for (const CqtOctaveHost& oc : octs) {
    const int n_fft = oc.n_fft, nb = n_fft / 2 + 1, rows = oc.rows;
    const int64_t slen = pyr.lens[oc.level];
    const int64_t nfl = octave_frames(slen, n_fft, oc.hop);
    const int64_t items = B * rows * nf;
    if (items <= 0) continue;
    HostBufT<C> S(size_t(B) * size_t(nfl) * size_t(nb));
    stft_forward<T>(pyr.level(oc.level), B, slen, std::vector<T>(n_fft, T(1)), n_fft, oc.hop,
                    true, PadMode::Constant, Output::Complex, 0.0, S.data());
    const Kernel<T> K(oc);
    const T* s = reinterpret_cast<const T*>(S.data());
    const int64_t fs = 2 * int64_t(nb);  // values per frame
    const int64_t per_b = int64_t(rows) * nf;

    parallel_for(items, chunk_grain(nb, items), [&](int64_t q0, int64_t q1) {
      T re[4], im[4];
      int64_t q = q0;
      while (q < q1) {
        const int64_t b = q / per_b, r = (q % per_b) / nf, t = q % nf;
        const int64_t run = std::min(q1 - q, nf - t);  // frames of this (b, r)
        const T* sb = s + (b * nfl + t) * fs;
        const int64_t o = (b * n_bins + oc.row_lo + r) * nf + t;
        int64_t f = 0;
        for (; f + 4 <= run; f += 4) {
          project<T, 4>(K, int(r), sb + f * fs, fs, re, im);
          for (int u = 0; u < 4; ++u) put(mode, re[u], im[u], epsT, out_, o + f + u);
        }
        for (; f < run; ++f) {
          project<T, 1>(K, int(r), sb + f * fs, fs, re, im);
          put(mode, re[0], im[0], epsT, out_, o + f);
        }
        q += run;
      }
    });
  }
}

template void cqt_forward<float>(const float*, int64_t, int64_t, int,
                                 const std::vector<CqtOctaveHost>&, const double*, int, int64_t,
                                 Output, double, void*);
template void cqt_forward<double>(const double*, int64_t, int64_t, int,
                                  const std::vector<CqtOctaveHost>&, const double*, int, int64_t,
                                  Output, double, void*);

}  // namespace orvane::cpu
