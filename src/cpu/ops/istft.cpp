#include "cpu/ops/istft.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/threadpool.h"
#include "cpu/ops/group_slots.h"
#include "cpu/ops/stream_store.h"
#include "cpu/real_fft.h"

namespace orvane::cpu {
namespace {

int64_t floor_div(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Geometry {
  int half;
  int64_t off, full, n_copy;
};

Geometry geometry(int64_t nf, int n_fft, int hop, bool center, int64_t out_len) {
  Geometry g;
  g.half = n_fft / 2 + 1;
  g.off = center ? n_fft / 2 : 0;
  g.full = static_cast<int64_t>(hop) * (nf - 1) + n_fft;
  g.n_copy = std::max<int64_t>(0, std::min<int64_t>(out_len, g.full - g.off));
  return g;
}

// Squared-window sums of the frames covering each padded position p, in
// ascending frame order, with 1 where the sum is too small to divide by.  A
// frame whose neighbours are all present sees the same sum at each of its
// offsets, so those come from one table instead of a row-long pass.
template <typename T>
class Envelope {
 public:
  Envelope(const std::vector<T>& win, int n_fft, int hop, int64_t nf)
      : win2_(n_fft), full_(n_fft), n_fft_(n_fft), hop_(hop), nf_(nf) {
    for (int k = 0; k < n_fft; ++k) win2_[k] = win[k] * win[k];
    for (int k = 0; k < n_fft; ++k) {
      const int r = k % hop;
      int o = r + ((n_fft - 1 - r) / hop) * hop;  // largest offset of phase r
      T e = 0;
      for (; o >= 0; o -= hop) e += win2_[o];
      full_[k] = usable(e);
    }
  }
  // Whether every position of the frame starting at padded position q has
  // all of its covering frames.
  bool full_frame(int64_t q) const {
    return floor_div(q - n_fft_, hop_) + 1 >= 0 && (q + n_fft_ - 1) / hop_ <= nf_ - 1;
  }
  // The envelope at offset k of such a frame.
  const T* full() const { return full_.data(); }
  T at(int64_t p) const {
    const int64_t j0 = std::max<int64_t>(0, floor_div(p - n_fft_, hop_) + 1);
    const int64_t j1 = std::min<int64_t>(nf_ - 1, p / hop_);
    T e = 0;
    for (int64_t j = j0; j <= j1; ++j) e += win2_[p - j * hop_];
    return usable(e);
  }

 private:
  static T usable(T e) { return e > std::numeric_limits<T>::min() ? e : T(1); }
  std::vector<T> win2_, full_;
  int n_fft_, hop_;
  int64_t nf_;
};

// Frame-pass grain: about 131072 frame samples per part, about four parts per
// thread, a multiple of 8 items.
int64_t frame_grain(int n_fft, int64_t items) { return chunk_grain(n_fft, items); }

}  // namespace

void check_inversion_hop(int n_fft, int hop) {
  if (hop < 1 || hop > n_fft)
    throw std::invalid_argument("hop_length must be in [1, n_fft] for inversion, got " +
                                std::to_string(hop));
}

template <typename T>
void nola_check(const std::vector<T>& win, int n_fft, int hop) {
  check_inversion_hop(n_fft, hop);
  for (int j = 0; j < hop; ++j) {
    double s = 0;
    for (int k = j; k < n_fft; k += hop) {
      const double w = static_cast<double>(win[k]);
      s += w * w;
    }
    if (s <= 1e-11)
      throw std::invalid_argument("window/hop combination violates NOLA; inversion is not possible");
  }
}

template <typename T>
void istft_forward(const FrameView<std::complex<T>>& Z, int64_t batch, int64_t nf,
                   const std::vector<T>& win, int n_fft, int hop, bool center, T* y,
                   int64_t out_len) {
  using C = std::complex<T>;
  const Geometry geo = geometry(nf, n_fft, hop, center, out_len);
  const int half = geo.half;
  const int64_t n_copy = geo.n_copy;
  const T inv_n = T(1) / static_cast<T>(n_fft);

  if (n_copy > 0 && batch > 0) {
    std::vector<T> win2(n_fft);
    for (int k = 0; k < n_fft; ++k) win2[k] = win[k] * win[k];
    const T tiny = std::numeric_limits<T>::min();

    // Each task owns one segment of one output row and inverse-transforms the
    // frames that cover it, adding them and their squared window in ascending
    // frame order; frames that straddle two segments are transformed by both.
    // No task writes another's samples, so neither a frame scratch of the
    // whole batch nor an envelope of the whole row is needed.
    const int64_t P = max_parallelism();
    int64_t seg = std::max<int64_t>(32768, 16 * static_cast<int64_t>(n_fft));
    const int64_t want = (4 * P + batch - 1) / batch;  // segments per row for ~4 tasks per thread
    if ((n_copy + seg - 1) / seg < want)
      seg = std::max<int64_t>(std::max<int64_t>(2 * n_fft, 4096), (n_copy + want - 1) / want);
    const int64_t nseg = (n_copy + seg - 1) / seg;
    const bool stream = static_cast<size_t>(batch * n_copy) * sizeof(T) >= kStreamBytes;

    parallel_for(batch * nseg, 1, [&](int64_t first, int64_t last) {
      RealFFT<T>& fft = thread_plan<T>(n_fft);
      const int G = fft.group();
      std::vector<T> frames(static_cast<size_t>(G) * n_fft);
      std::vector<T> acc, ens;
      FrameReader<C> rows(Z, nf, half, std::max<int64_t>(G, FrameReader<C>::kBlock));
      for (int64_t task = first; task < last; ++task) {
        const int64_t b = task / nseg, s = task - b * nseg;
        const int64_t ta = s * seg, tb = std::min(n_copy, ta + seg);
        const int64_t pa = ta + geo.off, pb = tb + geo.off;
        const int64_t j0 = std::max<int64_t>(0, floor_div(pa - n_fft, hop) + 1);
        const int64_t j1 = std::min<int64_t>(nf - 1, (pb - 1) / hop);
        acc.assign(static_cast<size_t>(tb - ta), T(0));
        ens.assign(static_cast<size_t>(tb - ta), T(0));
        for (int64_t jj = j0; jj <= j1; jj += G) {
          const int c = static_cast<int>(std::min<int64_t>(G, j1 - jj + 1));
          fft.inverse_group(rows.row(b * nf + jj, c), rows.row_step(), frames.data(), n_fft, c);
          for (int g = 0; g < c; ++g) {
            const int64_t q = (jj + g) * hop;  // padded position of the frame's first sample
            const int k0 = static_cast<int>(std::max<int64_t>(0, pa - q));
            const int k1 = static_cast<int>(std::min<int64_t>(n_fft, pb - q));
            const T* f = frames.data() + static_cast<size_t>(g) * n_fft;
            T* a = acc.data();
            T* e = ens.data();
            const int64_t base = q - pa;
            for (int k = k0; k < k1; ++k) {
              a[base + k] += (inv_n * f[k]) * win[k];
              e[base + k] += win2[k];
            }
          }
        }
        // Least-squares normalisation, skipped where the window sum is too
        // small to divide by.
        for (int64_t t = 0; t < tb - ta; ++t) acc[t] /= ens[t] > tiny ? ens[t] : T(1);
        T* out = y + b * out_len + ta;
        if (stream)
          stream_copy(acc.data(), out, sizeof(T) * (tb - ta));
        else
          std::copy(acc.begin(), acc.end(), out);
      }
    });
  }
  for (int64_t b = 0; b < batch; ++b)
    std::fill(y + b * out_len + n_copy, y + (b + 1) * out_len, T(0));
}

template <typename T>
void istft_adjoint(const RowView<T>& gy, int64_t batch, int64_t nf, const std::vector<T>& win,
                   int n_fft, int hop, bool center, int64_t out_len, std::complex<T>* gZ) {
  using C = std::complex<T>;
  const Geometry geo = geometry(nf, n_fft, hop, center, out_len);
  const int half = geo.half;
  const int64_t n_copy = geo.n_copy;
  const T inv_n = T(1) / static_cast<T>(n_fft);
  const Envelope<T> env(win, n_fft, hop, nf);
  const T* env_full = env.full();
  const int64_t total = batch * nf;
  const bool even = n_fft % 2 == 0;

  parallel_for(total, frame_grain(n_fft, total), [&](int64_t first, int64_t last) {
    RealFFT<T>& fft = thread_plan<T>(n_fft);
    const int G = fft.group();
    std::vector<C> spec(static_cast<size_t>(G) * half);
    for (int64_t f0 = first; f0 < last; f0 += G) {
      const int c = static_cast<int>(std::min<int64_t>(G, last - f0));
      for (int g = 0; g < c; ++g) {
        const int64_t i = f0 + g, b = i / nf, f = i - b * nf;
        const int64_t q = f * hop, start = q - geo.off;
        const T* row = gy.row(b);
        const int64_t sj = gy.sj;
        T* dst = fft.in(g);
        if (start >= 0 && start + n_fft <= n_copy && env.full_frame(q)) {
          const T* r = row + start * sj;
          if (sj == 1)
            for (int k = 0; k < n_fft; ++k) dst[k] = ((r[k] / env_full[k]) * inv_n) * win[k];
          else
            for (int k = 0; k < n_fft; ++k) dst[k] = ((r[k * sj] / env_full[k]) * inv_n) * win[k];
        } else {
          for (int k = 0; k < n_fft; ++k) {
            const int64_t j = start + k;
            dst[k] = (j < 0 || j >= n_copy) ? T(0)
                                            : ((row[j * sj] / env.at(q + k)) * inv_n) * win[k];
          }
        }
      }
      clear_tail_slots(fft, c);
      C* s = spec.data();
      if (c == G) s = gZ + f0 * half;  // a whole group goes straight to its place
      fft.forward_group(s, half);
      for (int g = 0; g < c; ++g) {
        const C* src = s + static_cast<size_t>(g) * half;
        C* o = gZ + (f0 + g) * half;
        o[0] = C(src[0].real(), T(0));
        const int last_doubled = even ? half - 2 : half - 1;
        for (int k = 1; k <= last_doubled; ++k) o[k] = T(2) * src[k];
        if (even && half > 1) o[half - 1] = C(src[half - 1].real(), T(0));
      }
    }
  });
}

#define ORVANE_ISTFT(T)                                                                      \
  template void nola_check<T>(const std::vector<T>&, int, int);                              \
  template void istft_forward<T>(const FrameView<std::complex<T>>&, int64_t, int64_t,        \
                                 const std::vector<T>&, int, int, bool, T*, int64_t);        \
  template void istft_adjoint<T>(const RowView<T>&, int64_t, int64_t, const std::vector<T>&, \
                                 int, int, bool, int64_t, std::complex<T>*);
ORVANE_ISTFT(float)
ORVANE_ISTFT(double)
#undef ORVANE_ISTFT

}  // namespace orvane::cpu
