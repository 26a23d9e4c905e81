// Where the gradient of each padded position goes: straight into the signal
// gradient for positions inside the signal, into a small edge buffer for
// mirrored padding, nowhere for zero padding; a whole padded gradient only
// when pads longer than the signal mirror several times.  Writers own
// disjoint positions; finish() then folds the edges onto the samples.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>

#include "core/host_pool.h"
#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/types.h"

namespace orvane::cpu {

template <typename T>
class FoldTarget {
 public:
  // Requires batch >= 1, nf >= 1, hop >= 1.
  FoldTarget(int64_t batch, int64_t nf, int n_fft, int hop, bool center, PadMode pad_mode,
             int64_t n, T* gx)
      : batch_(batch), n_(n), pad_(center ? n_fft / 2 : 0), gx_(gx) {
    // The padded span can exceed any buffer when hop is huge: refuse it
    // before the sizes overflow.
    const int64_t limit = std::numeric_limits<int64_t>::max() / int64_t(sizeof(T)) / batch;
    if (nf - 1 > (limit - n_fft) / hop) throw std::bad_alloc();
    full_ = int64_t(hop) * (nf - 1) + n_fft;
    reflect_ = pad_mode == PadMode::Reflect && n >= 1;
    lo_ = std::min(full_, pad_);
    hi_ = std::max(lo_, std::min(full_, pad_ + n));
    // Every sample takes its contributions in ascending padded position: the
    // mirrored left edge, its own position, then the mirrored right edge.
    // When each edge mirrors at most once onto a sample (pads shorter than
    // the signal), own + left equals left + own exactly, so samples are
    // written in place and only the edges wait in a buffer.
    direct_ = !reflect_ || (pad_ <= n - 1 && full_ - pad_ <= 2 * n - 1);
    width_ = direct_ ? (reflect_ ? lo_ + (full_ - hi_) : 0) : full_;
    buf_ = HostBufT<T>(size_t(batch) * size_t(width_));
  }

  int64_t full() const { return full_; }

  // Positions [p0, p1) of row b to zero.
  void clear(int64_t b, int64_t p0, int64_t p1) {
    visit(b, p0, p1, [](T* d, int64_t len, int64_t) { std::fill(d, d + len, T(0)); });
  }

  // Adds src[p - p0] to positions [p0, p1) of row b.
  void add(int64_t b, int64_t p0, int64_t p1, const T* src) {
    visit(b, p0, p1, [src](T* d, int64_t len, int64_t off) {
      const T* s = src + off;
      for (int64_t j = 0; j < len; ++j) d[j] += s[j];
    });
  }

  // Once every position is written: zero the samples no position reaches
  // and fold the mirrored edges onto their samples, row by row.
  void finish() {
    parallel_for(batch_, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) {
        T* g = gx_ + b * n_;
        const T* e = buf_.data() + b * width_;
        if (direct_) {
          std::fill(g + std::min(n_, std::max<int64_t>(0, hi_ - pad_)), g + n_, T(0));
          if (!reflect_) continue;
          for (int64_t p = 0; p < lo_; ++p) g[reflect_index(p - pad_, n_)] += e[p];
          for (int64_t p = hi_; p < full_; ++p) g[reflect_index(p - pad_, n_)] += e[lo_ + (p - hi_)];
          continue;
        }
        std::fill(g, g + n_, T(0));
        for (int64_t p = 0; p < lo_; ++p) g[reflect_index(p - pad_, n_)] += e[p];
        for (int64_t p = lo_; p < hi_; ++p) g[p - pad_] += e[p];
        for (int64_t p = hi_; p < full_; ++p) g[reflect_index(p - pad_, n_)] += e[p];
      }
    });
  }

 private:
  // fn(dest, len, offset into [p0, p1)) for every stored run of [p0, p1).
  template <typename Fn>
  void visit(int64_t b, int64_t p0, int64_t p1, const Fn& fn) {
    if (p0 >= p1) return;
    T* row = buf_.data() + b * width_;
    if (!direct_) {
      fn(row + p0, p1 - p0, 0);
      return;
    }
    const int64_t m0 = std::max(p0, lo_), m1 = std::min(p1, hi_);
    if (m0 < m1) fn(gx_ + b * n_ + (m0 - pad_), m1 - m0, m0 - p0);
    if (!reflect_) return;
    const int64_t l1 = std::min(p1, lo_);
    if (p0 < l1) fn(row + p0, l1 - p0, 0);
    const int64_t r0 = std::max(p0, hi_);
    if (r0 < p1) fn(row + lo_ + (r0 - hi_), p1 - r0, r0 - p0);
  }

  int64_t batch_, n_, pad_;
  T* gx_;
  int64_t full_ = 0, lo_ = 0, hi_ = 0, width_ = 0;
  bool reflect_ = false, direct_ = true;
  HostBufT<T> buf_;
};

}  // namespace orvane::cpu
