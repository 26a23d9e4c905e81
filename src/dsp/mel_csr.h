// Compressed forms of a dense mel filter bank for the GPU mel kernels.
#pragma once
#include <vector>

namespace orvane {

// Per band (row) the run of weights from its first to its last non-zero bin
// (lo, off, w), and per bin up to two bands touching it (b0/w0 the lowest,
// b1/w1 the last other one; -1 and 0 where none).  A weight is non-zero when
// it compares unequal to 0.0 (0.0, -0.0 and NaN are zero).
template <typename T>
struct MelCsr {
  std::vector<int> lo;
  std::vector<int> off;
  std::vector<T> w;
  std::vector<int> b0, b1;
  std::vector<T> w0, w1;
};

// fb: n_mels x nb float64, row-major.  Negative sizes are refused
// (std::invalid_argument).
template <typename T>
MelCsr<T> build_mel_csr(const double* fb, int n_mels, int nb);

}  // namespace orvane
