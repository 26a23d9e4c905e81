// Whole-row kernels of the shortest complex lengths: a few rows at a time
// (2 for double, 4 for float), point k of those rows in one register, the
// whole transform in registers from the input rows to the output rows.
#pragma once
#include <complex>
#include <cstdint>

namespace orvane::cpu_engine {

// Whether short_rows_c2c takes n: the lengths up to 64 that split into at
// most four radices of 2, 3, 4, 5, 7, 8, 11, 13 and 17 (every 2-, 3-, 5-,
// 7-, 11-, 13- and 17-smooth length up to 64 but 51).
bool short_rows_ok(int n);

// rows contiguous rows of n complex values from x to y (y may equal x).
// Forward unscaled, inverse scaled by 1/n. Requires short_rows_ok(n).
template <typename T>
void short_rows_c2c(const std::complex<T>* x, std::complex<T>* y, int64_t rows, int n,
                    bool inverse);

// Whether short_rows_rfft and short_rows_irfft take n: odd n that
// short_rows_ok takes, or even n whose half it takes.
bool short_real_ok(int n);

// rows real rows of n values -> rows of n/2 + 1 bins, unscaled (odd n as
// complex rows with zero imaginary parts, even n as n/2 packed complex values
// and a split step). Requires short_real_ok(n).
template <typename T>
void short_rows_rfft(const T* x, std::complex<T>* y, int64_t rows, int n);

// rows of n/2 + 1 bins -> rows of n real values, scaled by 1/n; the
// imaginary parts of bin 0 and (even n) bin n/2 are ignored. Requires
// short_real_ok(n).
template <typename T>
void short_rows_irfft(const std::complex<T>* X, T* y, int64_t rows, int n);

}  // namespace orvane::cpu_engine
