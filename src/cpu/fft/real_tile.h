// Tile routes of the real transforms: odd lengths that the odd route
// (real_odd.h) does not split transform each real row as one complex row
// with a zero imaginary part (full routes), even lengths that
// the row engine does not take transform the packed half-length row (half
// routes).  No route lets one row reach another's spectrum.
#pragma once
#include <complex>
#include <cstdint>

namespace orvane::cpu_engine {

// rfft: rows of n reals -> rows of n/2 + 1 bins. Full route for odd n, half
// route for even n.
template <class T>
void rfft_tile_full(const T* x, std::complex<T>* y, int64_t rows, int n);
template <class T>
void rfft_tile_half(const T* x, std::complex<T>* y, int64_t rows, int n);

// irfft: rows of n/2 + 1 bins -> rows of n reals, scaled by 1/n.
template <class T>
void irfft_tile_full(const std::complex<T>* X, T* y, int64_t rows, int n);
template <class T>
void irfft_tile_half(const std::complex<T>* X, T* y, int64_t rows, int n);

}  // namespace orvane::cpu_engine
