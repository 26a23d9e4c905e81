// Adjoint of the constant-Q transform.  The levels are walked from the top
// down so one gradient buffer per level collects both the transposed
// decimation of the level above and the level's own octave; the octave's
// part runs through the shared framed STFT adjoint with an emitter that
// differentiates the output mode and transposes the kernel projection.
#include <algorithm>
#include <cmath>
#include <complex>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/ops/adjoint.h"
#include "cpu/ops/cqt.h"
#include "cpu/ops/cqt_kernel.h"

namespace orvane::cpu {

using namespace cqt_detail;

namespace {

// Emitter maker for one octave: frame i = b·nfl + t of the octave (nfl frames
// per row) gets the spectrum gradient Σ_k conj(W_k)·gv_k, gv_k the gradient of
// coefficient k.
template <typename T>
auto cqt_emitter(const Kernel<T>& K, const CqtOctaveHost& oc, const void* g_,
                 const FrameStrides& g_at, int64_t nfl, int64_t nf, Output mode, T eps) {
  const Kernel<T>* kp = &K;
  const int row_lo = oc.row_lo;
  return [=]() {
    const int nb = kp->nb, rows = kp->rows;
    return [=, gs = std::vector<T>(size_t(2) * nb)](int64_t i, const std::complex<T>* X,
                                                    T* gre, T* gim) mutable {
      const int64_t b = i / nfl, t = i % nfl;
      if (t >= nf) {
        std::fill(gre, gre + nb, T(0));
        std::fill(gim, gim + nb, T(0));
        return;
      }
      std::fill(gs.begin(), gs.end(), T(0));
      const T* xs = reinterpret_cast<const T*>(X);
      for (int k = 0; k < rows; ++k) {
        const int64_t gi = g_at.at(b, t, row_lo + k);
        T gr, gm;
        if (mode == Output::Complex) {
          const std::complex<T> v = static_cast<const std::complex<T>*>(g_)[gi];
          gr = v.real();
          gm = v.imag();
        } else {
          const T gg = static_cast<const T*>(g_)[gi];
          T yr, yi;
          project<T, 1>(*kp, k, xs, 0, &yr, &yi);
          const T p = std::fma(yr, yr, yi * yi);
          T c;
          switch (mode) {
            case Output::Magnitude: c = p > T(0) ? gg / std::sqrt(p) : T(0); break;
            case Output::Power: c = T(2) * gg; break;
            default: c = db_factor(T(8.685889638065037), gg, p, eps, yr, yi); break;
          }
          gr = yr * c;
          gm = yi * c;
        }
        if (gr == T(0) && gm == T(0)) continue;
        // gS += conj(W)·gv, on interleaved (re, im) pairs:
        // re += Re W·Re gv + Im W·Im gv;  im += Re W·Im gv − Im W·Re gv.
        const T* a2 = kp->r2(k);
        const T* b2 = kp->i2(k);
        for (int v = 2 * kp->lo[k]; v < 2 * kp->hi[k]; v += 2) {
          gs[v] += a2[v] * gr + b2[v] * gm;
          gs[v + 1] += a2[v] * gm - b2[v] * gr;
        }
      }
      for (int j = 0; j < nb; ++j) {
        gre[j] = gs[2 * j];
        gim[j] = gs[2 * j + 1];
      }
    };
  };
}

}  // namespace

template <typename T>
void cqt_adjoint_forward(const T* x, const void* g_, const FrameStrides& gs, int64_t B, int64_t L,
                         int n_levels, const std::vector<CqtOctaveHost>& octs,
                         const double* taps64, int64_t nf, Output mode, double eps, T* gx) {
  const auto taps = taps_as<T>(taps64);
  const Pyramid<T> pyr(x, B, L, n_levels, octs, taps);
  const int top = pyr.count() - 1;
  std::vector<const CqtOctaveHost*> at_level(pyr.count(), nullptr);
  for (const CqtOctaveHost& oc : octs) at_level[oc.level] = &oc;
  // Every level's gradient is written in full (cleared at the top, else the
  // transposed step from above) before it is read.
  std::vector<HostBufT<T>> glev(pyr.count());
  for (int l = 1; l <= top; ++l) glev[l] = HostBufT<T>(size_t(B) * size_t(pyr.lens[l]));
  const T epsT = T(eps);

  for (int l = top; l >= 0; --l) {
    T* gl = l == 0 ? gx : glev[l].data();
    const int64_t slen = pyr.lens[l];
    if (l == top)
      std::fill(gl, gl + B * slen, T(0));
    else
      hb_decimate_adj(glev[l + 1].data(), B, slen, taps, gl);
    const CqtOctaveHost* oc = at_level[l];
    if (!oc || oc->rows <= 0) continue;  // an octave without rows adds nothing
    const int n_fft = oc->n_fft;
    // Frames from nf on never reach the result and carry no gradient.
    const int64_t used = std::min(nf, octave_frames(slen, n_fft, oc->hop));
    const Kernel<T> K(*oc);
    HostBufT<T> part(size_t(B) * size_t(slen));
    // The centred frames with constant padding are the frames of the
    // zero-padded level, and folding them drops the padding's gradient.
    stft_adjoint_frames<T>(pyr.level(l), B, used, std::vector<T>(n_fft, T(1)), n_fft, oc->hop,
                           true, PadMode::Constant, slen, mode != Output::Complex, part.data(),
                           cqt_emitter<T>(K, *oc, g_, gs, used, nf, mode, epsT));
    const T* pp = part.data();
    parallel_for(B, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t i = b0 * slen; i < b1 * slen; ++i) gl[i] += pp[i];
    });
  }
}

template void cqt_adjoint_forward<float>(const float*, const void*, const FrameStrides&, int64_t,
                                         int64_t, int, const std::vector<CqtOctaveHost>&,
                                         const double*, int64_t, Output, double, float*);
template void cqt_adjoint_forward<double>(const double*, const void*, const FrameStrides&, int64_t,
                                          int64_t, int, const std::vector<CqtOctaveHost>&,
                                          const double*, int64_t, Output, double, double*);

}  // namespace orvane::cpu
