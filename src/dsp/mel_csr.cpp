/*
 * Scans each band for its run of weights and, in the same pass, notes which bands touch each bin.
 */
#include "dsp/mel_csr.h"

#include <limits>
#include <stdexcept>

namespace orvane {

template <typename T>
MelCsr<T> build_mel_csr(const double* fb, int n_mels, int nb) {
  if (n_mels < 0 || nb < 0) throw std::invalid_argument("mel filter bank sizes must not be negative");
  MelCsr<T> c;
  c.lo.assign(static_cast<size_t>(n_mels), 0);
  c.off.assign(static_cast<size_t>(n_mels) + 1, 0);
  c.b0.assign(static_cast<size_t>(nb), -1);
  c.b1.assign(static_cast<size_t>(nb), -1);
  c.w0.assign(static_cast<size_t>(nb), T(0));
  c.w1.assign(static_cast<size_t>(nb), T(0));
  for (int m = 0; m < n_mels; ++m) {
    const double* row = fb + static_cast<size_t>(m) * static_cast<size_t>(nb);
    int first = -1, last = -1;
    for (int j = 0; j < nb; ++j)
      if (row[j] < 0.0 || row[j] > 0.0) {
        if (first < 0) first = j;
        last = j;
      }
    // An all-zero band stores nothing: lo stays 0 and its two offsets are equal. A row 0, 0.5, 0,
    // 0.25, 0 gives lo = 1 and three stored weights, inner zero included.
    if (first >= 0) {
      c.lo[m] = first;
      for (int j = first; j <= last; ++j) {
        const T v = static_cast<T>(row[j]);
        c.w.push_back(v);
        // Inner zeros stay in w to keep the run contiguous but must not claim the bin.
        if (!(row[j] < 0.0 || row[j] > 0.0)) continue;
        if (c.b0[j] < 0) {
          c.b0[j] = m;
          c.w0[j] = v;
        } else {
          // Later bands overwrite this slot: with bands 2, 5 and 7 on a bin, b0 is 2 and b1 ends
          // as 7.
          c.b1[j] = m;
          c.w1[j] = v;
        }
      }
    }
    // Offsets are 32-bit on the device.
    if (c.w.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
      throw std::invalid_argument("mel filter bank has more than 2147483647 stored weights");
    c.off[m + 1] = static_cast<int>(c.w.size());
  }
  return c;
}

template MelCsr<float> build_mel_csr<float>(const double*, int, int);
template MelCsr<double> build_mel_csr<double>(const double*, int, int);

}  // namespace orvane
