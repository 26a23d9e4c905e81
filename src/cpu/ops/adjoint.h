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
#include "cpu/ops/adjoint_fold.h"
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

// The decibel factor of a bin: K gs / (p + eps).  A bin of value zero under a
// positive eps has gradient zero, as the formula's limit gives it: with an
// eps that T holds only as a subnormal the factor overflows to infinity,
// and infinity times the bin's zero would be NaN.  A NaN factor (a NaN
// gradient) stays NaN.
template <typename T>
inline T db_factor(T K, T gs, T p, T eps, T re, T im) {
  const T c = K * gs / (p + eps);
  return (re == T(0) && im == T(0) && eps > T(0) && !std::isnan(c)) ? T(0) : c;
}

// db_factor for an eps known positive, without branches, so that a row's
// loop stays vectorised.
template <typename T>
inline T db_factor_pos(T K, T gs, T p, T eps, T re, T im) {
  const T c = K * gs / (p + eps);
  const bool zero = (re == T(0)) & (im == T(0)) & (c == c);
  return zero ? T(0) : c;
}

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
      const T c = db_factor(T(8.685889638065037), gs, p, eps, re, im);
      return {re * c, im * c};
    }
    default:
      return {T(0), T(0)};
  }
}

// mode_chain over `half` bins of gradients g; one loop per mode, so that the
// rows vectorise.
template <typename T>
inline void mode_chain_row(Output mode, const T* g, const std::complex<T>* X, T eps, int half,
                           T* gre, T* gim) {
  const T* xv = reinterpret_cast<const T*>(X);
  auto run = [&](auto scale) {
    for (int k = 0; k < half; ++k) {
      const T re = xv[2 * k], im = xv[2 * k + 1];
      const T c = scale(g[k], std::fma(re, re, im * im), re, im);
      gre[k] = re * c;
      gim[k] = im * c;
    }
  };
  switch (mode) {
    case Output::Magnitude:
      run([](T gs, T p, T, T) { return p > T(0) ? gs / std::sqrt(p) : T(0); });
      break;
    case Output::Power:
      run([](T gs, T, T, T) { return T(2) * gs; });
      break;
    case Output::DB:
      if (eps > T(0))
        run([eps](T gs, T p, T re, T im) { return db_factor_pos(T(8.685889638065037), gs, p, eps, re, im); });
      else
        run([eps](T gs, T p, T, T) { return T(8.685889638065037) * gs / (p + eps); });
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
namespace adjoint_detail {

// One part's working set and the steps that turn K frames' output gradients
// into their windowed sample gradients.
template <typename T>
struct FrameGroups {
  using C = std::complex<T>;
  RealFFT<T>& plan;
  const int n_fft, half, K;
  std::vector<C> spec;
  std::vector<T> re, im, gre, gim, frames;

  FrameGroups(int n, bool recompute)
      : plan(thread_plan<T>(n)), n_fft(n), half(n / 2 + 1), K(plan.group()),
        spec(recompute ? size_t(K) * half : 0), re(size_t(K) * half), im(size_t(K) * half),
        gre(half), gim(half), frames(size_t(K) * n) {}

  // Items [i, i + m), m <= K: windowed sample gradients to rows of n_fft at
  // dst (all K rows are written; only the first m are meaningful).
  template <typename Emit>
  void run(int64_t i, int m, const T* x, int64_t nf, int64_t n, int hop, int64_t pad,
           PadMode pad_mode, const T* w, bool recompute, Emit& emit_grad, T* dst) {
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
    // Rows a short group leaves unused are cleared, as the input slots are.
    if (m < K) {
      std::fill(re.begin() + size_t(m) * half, re.end(), T(0));
      std::fill(im.begin() + size_t(m) * half, im.end(), T(0));
    }
    plan.inverse_group(re.data(), im.data(), half, dst, n_fft);
    for (int g = 0; g < m; ++g) {
      T* row = dst + size_t(g) * n_fft;
      for (int j = 0; j < n_fft; ++j) row[j] *= w[j];
    }
  }
};

}  // namespace adjoint_detail

// The gradient of the signal rows x (batch rows of n) of a loss, given per
// frame by the emitters that make_emit() returns: emit(i, X, gre, gim) writes
// dL/dRe X[k] and dL/dIm X[k] for the half = n_fft/2 + 1 bins of item
// i = b * nf + t (frame t of row b); X is the recomputed spectrum of that frame
// when `recompute` is set, else null.  make_emit is called once per part, on
// the part's thread.  Fills all batch * n values of gx.  Requires n_fft >= 1,
// hop >= 1, a window of n_fft samples and, when recomputing, x.
//
// Frames are transformed in groups of K aligned to multiples of K over the
// whole sequence, and a part runs every group that starts in its range, to
// the group's end.  Each padded
// position sums its frames in ascending order from zero, so the result is the
// same for every thread budget.
template <typename T, typename MakeEmit>
void stft_adjoint_frames(const T* x, int64_t batch, int64_t nf, const std::vector<T>& win,
                         int n_fft, int hop, bool center, PadMode pad_mode, int64_t n,
                         bool recompute, T* gx, const MakeEmit& make_emit) {
  const int64_t pad = center ? n_fft / 2 : 0;
  const int64_t total = batch * nf;
  if (total <= 0) {
    std::fill(gx, gx + batch * n, T(0));
    return;
  }
  const T* const w = win.data();
  const int64_t grain = chunk_grain(n_fft, total);
  const int K = RealFFT<T>::group_for(n_fft);

  // Frames before a part's first one that still reach its positions.
  const int64_t halo = (n_fft - 1) / hop;
  const int64_t parts = std::max<int64_t>(
      1, std::min<int64_t>((total + grain - 1) / grain, max_parallelism()));
  const int64_t per_part = (total + parts - 1) / parts;
  if ((halo + K) * 4 <= per_part) {
    // Each part overlap-adds its own frames into the positions they start,
    // recomputing the few earlier frames that reach those positions too, so
    // no frame gradient is stored for the whole sequence.
    FoldTarget<T> target(batch, nf, n_fft, hop, center, pad_mode, n, gx);
    const int64_t full = target.full();
    parallel_for(total, grain, [&](int64_t begin, int64_t end) {
      const int64_t P0 = (begin + K - 1) / K * K;
      const int64_t P1 = std::min(total, (end + K - 1) / K * K);
      if (P0 >= P1) return;
      const int64_t b0 = P0 / nf, b1 = (P1 - 1) / nf;
      const int64_t tA = P0 - b0 * nf, tB = P1 - b1 * nf;
      // Positions owned: from the first frame's start to the next part's.
      auto own_lo = [&](int64_t b) { return b == b0 ? tA * hop : int64_t(0); };
      auto own_hi = [&](int64_t b) { return b == b1 && tB < nf ? tB * hop : full; };
      for (int64_t b = b0; b <= b1; ++b) target.clear(b, own_lo(b), own_hi(b));
      auto emit_grad = make_emit();
      adjoint_detail::FrameGroups<T> fg(n_fft, recompute);
      const int64_t S = b0 * nf + std::max<int64_t>(0, tA - halo);
      for (int64_t i = S / K * K; i < P1; i += K) {
        const int m = int(std::min<int64_t>(K, total - i));
        fg.run(i, m, x, nf, n, hop, pad, pad_mode, w, recompute, emit_grad, fg.frames.data());
        for (int g = 0; g < m; ++g) {
          const int64_t j = i + g;
          if (j < S || j >= P1) continue;
          const int64_t b = j / nf, s = (j - b * nf) * hop;
          const int64_t p0 = std::max(s, own_lo(b)), p1 = std::min(s + n_fft, own_hi(b));
          if (p0 < p1) target.add(b, p0, p1, fg.frames.data() + size_t(g) * n_fft + (p0 - s));
        }
      }
    });
    target.finish();
    return;
  }

  // Frames reach far back (small hops) or parts are short: every frame's
  // gradient is stored, then gathered position by position.
  HostBufT<T> scratch(size_t(total) * size_t(n_fft));
  T* const sc = scratch.data();
  parallel_for(total, grain, [&](int64_t begin, int64_t end) {
    auto emit_grad = make_emit();
    adjoint_detail::FrameGroups<T> fg(n_fft, recompute);
    for (int64_t i = (begin + K - 1) / K * K; i < end; i += K) {
      const int m = int(std::min<int64_t>(K, total - i));
      // A full group goes straight into its own scratch rows; a short one
      // goes through the part's rows, since the group writes all K rows.
      T* dst = m == K ? sc + i * n_fft : fg.frames.data();
      fg.run(i, m, x, nf, n, hop, pad, pad_mode, w, recompute, emit_grad, dst);
      if (dst != sc + i * n_fft)
        std::copy(dst, dst + size_t(m) * n_fft, sc + i * n_fft);
    }
  });
  fold_frames_to_gx(scratch, batch, nf, n_fft, hop, center, pad_mode, n, gx);
}

}  // namespace orvane::cpu
