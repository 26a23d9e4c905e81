/*
 * Computes cepstral coefficients from a signal and carries a gradient on those coefficients back
 * as far as the log-mel spectrum. Both entry points rebuild the same log-mel array and derive one
 * floor per batch row from its maximum. The forward pass raises low entries to that floor and
 * multiplies each frame by D; the adjoint multiplies by the transpose of D and moves the share of
 * floored entries to the row's maximum. No state survives between the two calls, so the adjoint
 * has to be given the forward call's signal and settings for its floors to match.
 */
#include "cpu/ops/cepstra.h"

#include <cmath>
#include <limits>

#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/ops/mel.h"

namespace orvane::cpu {
namespace {

// Log-mel spectrum in decibels over squared magnitudes, [batch][frame][band].
template <typename T>
std::vector<T> log_mel(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                       const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                       PadMode pad_mode, double eps, int64_t nf) {
  std::vector<T> M(static_cast<size_t>(batch * nf) * bands.size());
  mel_forward(y, batch, n, win, bands, n_fft, hop, center, pad_mode, Output::DB, 2.0, eps,
              M.data());
  return M;
}

// Below every value, -inf included: a row whose log-mel is all -inf (silence
// with eps 0) keeps -inf as its maximum and floor, and with no floor (top_db
// negative) no value is raised, so the coefficients are what the arithmetic
// of -inf gives (-inf or NaN) rather than finite numbers made from a huge
// negative stand-in.
template <typename T>
constexpr T kNoFloor = -std::numeric_limits<T>::infinity();

// Per row: the floor (maximum - top_db) and the flat index of the first maximum.
template <typename T>
void row_floors(const std::vector<T>& M, int64_t batch, int64_t per_row, double top_db,
                std::vector<T>& floors, std::vector<int64_t>* argix) {
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const T* row = M.data() + b * per_row;
      // Starting at -inf with a strict comparison keeps the first of equal maxima: values -3, 5, 5
      // give index 1. A row with nothing above -inf leaves index 0.
      T mx = kNoFloor<T>;
      int64_t mi = 0;
      for (int64_t j = 0; j < per_row; ++j)
        if (row[j] > mx) {
          mx = row[j];
          mi = j;
        }
      // With a maximum of -10 and top_db 80 the floor is -90; a maximum of -inf stays -inf after
      // the subtraction.
      floors[b] = mx - static_cast<T>(top_db);
      // The index counts from the start of the batch row, as frame * bands + band.
      if (argix) (*argix)[b] = mi;
    }
  });
}

}  // namespace

template <typename T>
void cepstra_forward(const T* y, int64_t batch, int64_t n, const std::vector<T>& win,
                     const std::vector<Band<T>>& bands, int n_fft, int hop, bool center,
                     PadMode pad_mode, const std::vector<T>& D, int n_out, double top_db,
                     double eps, T* out) {
  const int n_in = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t total = batch * nf;
  const std::vector<T> M = log_mel(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps, nf);
  std::vector<T> floors(batch, kNoFloor<T>);
  if (!(top_db < 0)) row_floors<T>(M, batch, nf * n_in, top_db, floors, nullptr);

  // The split runs over the frames of all rows together, so one long row is still shared out; with
  // nf = 100, i = 250 belongs to row 2.
  parallel_for(total, chunk_grain(n_in, total), [&](int64_t first, int64_t last) {
    std::vector<T> row(n_in);
    for (int64_t i = first; i < last; ++i) {
      const T fl = floors[i / nf];
      const T* m = M.data() + i * n_in;
      // A NaN entry fails the comparison and is kept, so it reaches the coefficients instead of
      // being hidden by the floor.
      for (int k = 0; k < n_in; ++k) row[k] = fl > m[k] ? fl : m[k];
      T* o = out + i * n_out;
      for (int k = 0; k < n_out; ++k) {
        const T* d = D.data() + static_cast<size_t>(k) * n_in;
        T acc = 0;
        for (int j = 0; j < n_in; ++j) acc = std::fma(d[j], row[j], acc);
        o[k] = acc;
      }
    }
  });
}

// Works in two passes: the first writes each log-mel entry's own gradient, the second adds the
// gradient collected from floored entries to the row's maximum.
template <typename T>
void cepstra_adjoint_gm(const FrameView<T>& gc, const T* y, int64_t batch, int64_t n,
                        const std::vector<T>& win, const std::vector<Band<T>>& bands, int n_fft,
                        int hop, bool center, PadMode pad_mode, const std::vector<T>& D,
                        int n_out, double top_db, double eps, T* gM) {
  const int n_in = static_cast<int>(bands.size());
  const int64_t nf = stft_frame_count(n, n_fft, hop, center);
  const int64_t total = batch * nf;
  const bool clamp = !(top_db < 0);
  const std::vector<T> M = log_mel(y, batch, n, win, bands, n_fft, hop, center, pad_mode, eps, nf);
  std::vector<T> floors(batch, kNoFloor<T>);
  std::vector<int64_t> argix(batch, 0);
  if (clamp) row_floors<T>(M, batch, nf * n_in, top_db, floors, &argix);

  // Column m of D against the coefficient gradients of frame t.
  auto back = [&](int64_t b, int64_t t, int m) {
    T acc = 0;
    const T* g = gc.frame(b, t);
    const int64_t sc = gc.s.sc;
    for (int k = 0; k < n_out; ++k)
      acc = std::fma(D[static_cast<size_t>(k) * n_in + m], g[k * sc], acc);
    return acc;
  };

  parallel_for(total, chunk_grain(n_in, total), [&](int64_t first, int64_t last) {
    for (int64_t i = first; i < last; ++i) {
      const int64_t b = i / nf, t = i - b * nf;
      const T fl = floors[b];
      const T* m = M.data() + i * n_in;
      T* o = gM + i * n_in;
      // A floored entry has no direct effect on the output, so it gets zero here and its gradient
      // is collected in the second pass.
      for (int k = 0; k < n_in; ++k) o[k] = (clamp && fl > m[k]) ? T(0) : back(b, t, k);
    }
  });
  if (!clamp) return;
  // Runs after the first pass has finished, because it adds to a value that pass assigns. Each
  // task touches a single batch row, so the sums need no locking.
  parallel_for(batch, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const T fl = floors[b];
      const T* m = M.data() + b * nf * n_in;
      T s = 0;
      for (int64_t j = 0; j < nf * n_in; ++j)
        if (fl > m[j]) s += back(b, j / n_in, static_cast<int>(j % n_in));
      // For top_db >= 0 the maximum is not below its own floor, so it already holds its direct
      // gradient. The guard skips rows without entries, which have no element to add to.
      if (nf * n_in > 0) gM[b * nf * n_in + argix[b]] += s;
    }
  });
}

#define ORVANE_CEPSTRA(T)                                                                       \
  template void cepstra_forward<T>(const T*, int64_t, int64_t, const std::vector<T>&,           \
                                   const std::vector<Band<T>>&, int, int, bool, PadMode,        \
                                   const std::vector<T>&, int, double, double, T*);             \
  template void cepstra_adjoint_gm<T>(const FrameView<T>&, const T*, int64_t, int64_t,         \
                                      const std::vector<T>&, const std::vector<Band<T>>&, int,  \
                                      int, bool, PadMode, const std::vector<T>&, int, double,   \
                                      double, T*);
ORVANE_CEPSTRA(float)
ORVANE_CEPSTRA(double)
#undef ORVANE_CEPSTRA

}  // namespace orvane::cpu
