/*
 * Fills a DCT-II matrix row by row in double precision and converts to T only when storing.
 */
#include "dsp/dct.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace orvane {

template <typename T>
std::vector<T> dct_rows(int n_out, int n_in, double lifter) {
  if (n_out <= 0) return {};
  // The 64-bit product cannot overflow. A negative n_in makes it negative and is refused; n_in = 0
  // gives an empty matrix.
  const int64_t count = static_cast<int64_t>(n_out) * n_in;
  if (count < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  std::vector<T> d(static_cast<size_t>(count), T(0));
  for (int k = 0; k < n_out; ++k) {
    const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / n_in);
    // With lifter 22, row 10 is scaled by 1 + 11 sin(pi/2) = 12.
    const double lift = lifter > 0 ? 1.0 + (lifter / 2.0) * std::sin(M_PI * (k + 1) / lifter) : 1.0;
    for (int m = 0; m < n_in; ++m)
      d[static_cast<size_t>(k) * n_in + m] =
          static_cast<T>(scale * lift * std::cos(M_PI * k * (2.0 * m + 1) / (2.0 * n_in)));
  }
  return d;
}

template std::vector<float> dct_rows<float>(int, int, double);
template std::vector<double> dct_rows<double>(int, int, double);

}  // namespace orvane
