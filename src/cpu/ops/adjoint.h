// The adjoint of the framed real STFT, shared by every STFT-based gradient:
// an emitter supplied by the caller turns the gradient of the operation's own
// output into the gradient of each frame's spectrum; this takes it back
// through the real FFT, the window, the framing and the padding.  Nothing of
// the forward pass is kept: spectra an emitter needs are recomputed from the
// signal with the forward framing.
#pragma once
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/ops/group_slots.h"
#include "cpu/real_fft.h"
#include "cpu/types.h"

namespace orvane::cpu {

// Overlap-adds the frame gradients in `scratch` (batch * nf rows of n_fft, the
// window already applied) and folds the padding back onto the n samples of
// every row of gx: the transpose of load_frame.  Overwrites all of gx.  The
// sums run in a fixed order, so the result does not depend on the thread
// budget.  Requires hop >= 1.
template <typename T>
void fold_frames_to_gx(const HostBufT<T>& scratch, int64_t batch, int64_t nf, int n_fft, int hop,
                       bool center, PadMode pad_mode, int64_t n, T* gx);

// Gradient with respect to (Re X, Im X) of a loss whose gradient with respect
// to the output value of bin X in `mode` is gs.
template <typename T>
inline std::complex<T> mode_chain(Output mode, T gs, std::complex<T> X, T eps) {
  const T re = X.real(), im = X.imag();
  const T p = std::fma(re, re, im * im);
  switch (mode) {
    case Output::Magnitude:
      if (p > T(0)) {
        const T c = gs / std::sqrt(p);
        return {re * c, im * c};
      }
      return {T(0), T(0)};
    case Output::Power: {
      const T c = T(2) * gs;
      return {re * c, im * c};
    }
    case Output::DB: {
      const T c = T(2) * (T(4.342944819032518) * gs) / (p + eps);
      return {re * c, im * c};
    }
    default:
      return {T(0), T(0)};
  }
}

// mode_chain over `half` bins, gradients read at g[k * stride]; one loop per
// mode, so that contiguous rows vectorise.
template <typename T>
inline void mode_chain_row(Output mode, const T* g, int64_t stride, const std::complex<T>* X,
                           T eps, int half, T* gre, T* gim) {
  const T* xv = reinterpret_cast<const T*>(X);
  auto run = [&](auto scale) {
    if (stride == 1) {
      for (int k = 0; k < half; ++k) {
        const T re = xv[2 * k], im = xv[2 * k + 1];
        const T c = scale(g[k], std::fma(re, re, im * im));
        gre[k] = re * c;
        gim[k] = im * c;
      }
      return;
    }
    for (int k = 0; k < half; ++k) {
      const T re = xv[2 * k], im = xv[2 * k + 1];
      const T c = scale(g[k * stride], std::fma(re, re, im * im));
      gre[k] = re * c;
      gim[k] = im * c;
    }
  };
  switch (mode) {
    case Output::Magnitude:
      run([](T gs, T p) { return p > T(0) ? gs / std::sqrt(p) : T(0); });
      break;
    case Output::Power:
      run([](T gs, T) { return T(2) * gs; });
      break;
    case Output::DB:
      run([eps](T gs, T p) { return T(2) * (T(4.342944819032518) * gs) / (p + eps); });
      break;
    default:
      std::fill(gre, gre + half, T(0));
      std::fill(gim, gim + half, T(0));
  }
}

// The gradient of the signal rows x (batch rows of n) of a loss, given per
// frame by the emitters that make_emit() returns: emit(i, X, gre, gim) writes
// dL/dRe X[k] and dL/dIm X[k] for the half = n_fft/2 + 1 bins of item
// i = b * nf + t (frame t of row b); X is the recomputed spectrum of that frame
// when `recompute` is set, else null.  make_emit is called once per part, on
// the part's thread.  Fills all batch * n values of gx.  Requires n_fft >= 1,
// hop >= 1, a window of n_fft samples and, when recomputing, x.
template <typename T, typename MakeEmit>
void stft_adjoint_frames(const T* x, int64_t batch, int64_t nf, const std::vector<T>& win,
                         int n_fft, int hop, bool center, PadMode pad_mode, int64_t n,
                         bool recompute, T* gx, const MakeEmit& make_emit) {
  using C = std::complex<T>;
  const int half = n_fft / 2 + 1;
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = batch * nf;
  if (total <= 0) {
    std::fill(gx, gx + batch * n, T(0));
    return;
  }
  HostBufT<T> scratch(size_t(total) * size_t(n_fft));
  T* const sc = scratch.data();
  const T* const w = win.data();

  parallel_for(total, chunk_grain(n_fft, total), [&](int64_t begin, int64_t end) {
    auto emit_grad = make_emit();
    RealFFT<T>& plan = thread_plan<T>(n_fft);
    const int K = plan.group();
    std::vector<C> spec(recompute ? size_t(K) * half : 0);
    std::vector<T> re(size_t(K) * half), im(size_t(K) * half);
    std::vector<T> gre(half), gim(half);
    std::vector<T> frames(size_t(K) * n_fft);
    // Groups are aligned to multiples of K over the whole sequence, and a
    // part runs every group that starts in its range, to the group's end:
    // each frame is then transformed beside the same neighbours whatever the
    // split, and the engine may pair neighbouring rows.
    for (int64_t i = (begin + K - 1) / K * K; i < end; i += K) {
      const int m = int(std::min<int64_t>(K, total - i));
      if (recompute) {
        for (int g = 0; g < m; ++g) {
          const int64_t b = (i + g) / nf, t = (i + g) % nf;
          load_frame(x + b * n, n, t * hop - pad, w, n_fft, pad_mode, plan.in(g));
        }
        clear_tail_slots(plan, m);
        plan.forward_group(spec.data(), half);
      }
      for (int g = 0; g < m; ++g) {
        emit_grad(i + g, recompute ? spec.data() + size_t(g) * half : nullptr, gre.data(),
                  gim.data());
        pack_rfft_adjoint(gre.data(), gim.data(), half, n_fft, re.data() + size_t(g) * half,
                          im.data() + size_t(g) * half);
      }
      // Rows a short group leaves unused are cleared for the same reason as
      // the input slots: the engine may pair rows.
      if (m < K) {
        std::fill(re.begin() + size_t(m) * half, re.end(), T(0));
        std::fill(im.begin() + size_t(m) * half, im.end(), T(0));
      }
      // A full group goes straight into this part's own scratch rows; a short
      // one goes through `frames`, since the group writes all K rows.
      T* dst = m == K ? sc + i * n_fft : frames.data();
      plan.inverse_group(re.data(), im.data(), half, dst, n_fft);
      for (int g = 0; g < m; ++g) {
        const T* src = dst + size_t(g) * n_fft;
        T* row = sc + (i + g) * n_fft;
        for (int j = 0; j < n_fft; ++j) row[j] = src[j] * w[j];
      }
    }
  });

  fold_frames_to_gx(scratch, batch, nf, n_fft, hop, center, pad_mode, n, gx);
}

}  // namespace orvane::cpu
