// Spectra and gradients read where the caller's array keeps them: value c of
// frame t of item b at element b*sb + t*st + c*sc, strides of any sign.  The
// frame-by-frame storage the forward functions return has sc = 1 and is read
// in place like a C-contiguous (batch, frames, values) array; any other
// layout is gathered a block of frames at a time by the thread that uses it.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace orvane::cpu {

struct FrameStrides {
  int64_t sb, st, sc;
  int64_t at(int64_t b, int64_t t, int64_t c) const { return b * sb + t * st + c * sc; }
  // A C-contiguous (batch, nf, W) array.
  static FrameStrides packed(int64_t nf, int64_t W) { return {nf * W, W, 1}; }
};

template <typename E>
struct FrameView {
  const E* data;
  FrameStrides s;
  const E* frame(int64_t b, int64_t t) const { return data + b * s.sb + t * s.st; }
};

// Rows of samples (a signal's gradient): sample j of row b at element
// b*sb + j*sj.
template <typename E>
struct RowView {
  const E* data;
  int64_t sb, sj;
  const E* row(int64_t b) const { return data + b * sb; }
};

// Rows of W contiguous values, frame by frame, for one thread.  Frames whose
// values are not adjacent are gathered in blocks of up to `block`
// consecutive frames of one item, starting at the frame asked for; when
// frames lie closer together than values (a bin-major array), the block is
// read value by value, so each read walks along the frames and every page of
// the array is visited once per block rather than once per frame.
template <typename E>
class FrameReader {
 public:
  static constexpr int64_t kBlock = 32;

  FrameReader(const FrameView<E>& v, int64_t nf, int64_t W, int64_t block = kBlock)
      : v_(v), nf_(nf), W_(W), block_(block),
        buf_(v.s.sc == 1 ? 0 : size_t(block) * size_t(W)) {}

  // The W values of item i = b * nf + t, and those of the count - 1 frames
  // after it (count <= block, all of item b) at row_step() elements each.
  // The pointer stays valid until the next call.
  const E* row(int64_t i, int64_t count = 1) {
    const int64_t b = i / nf_, t = i - b * nf_;
    if (v_.s.sc == 1) return v_.frame(b, t);
    if (i < lo_ || i + count > hi_) fill(b, t);
    return buf_.data() + size_t(i - lo_) * size_t(W_);
  }

  int64_t row_step() const { return v_.s.sc == 1 ? v_.s.st : W_; }

 private:
  void fill(int64_t b, int64_t t) {
    const int64_t m = std::min(block_, nf_ - t);
    const E* src = v_.frame(b, t);
    const int64_t st = v_.s.st, sc = v_.s.sc;
    E* dst = buf_.data();
    if (std::llabs(st) < std::llabs(sc)) {
      for (int64_t c = 0; c < W_; ++c)
        for (int64_t g = 0; g < m; ++g) dst[g * W_ + c] = src[g * st + c * sc];
    } else {
      for (int64_t g = 0; g < m; ++g)
        for (int64_t c = 0; c < W_; ++c) dst[g * W_ + c] = src[g * st + c * sc];
    }
    lo_ = b * nf_ + t;
    hi_ = lo_ + m;
  }

  FrameView<E> v_;
  int64_t nf_, W_, block_;
  std::vector<E> buf_;
  int64_t lo_ = 0, hi_ = 0;
};

}  // namespace orvane::cpu
