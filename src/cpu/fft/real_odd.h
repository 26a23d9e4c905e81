// Odd real rows transformed as real data, each row in its own SIMD lane of a
// tile group.  A row of odd length L = r*q is split into its r decimated
// subsequences x_a[i] = x[a + r*i]; subsequences 2b and 2b+1 of the same row
// go through one q-point complex tile transform as its real and imaginary
// parts, the last one (r is odd) through the same split one level down, and
// the radix-r pass that joins them runs only the butterflies of the bins
// 0 .. (L-1)/2.  A row costs about half a complex transform of its length,
// and no value of one row ever meets another row's.  The inverse runs the
// same steps backwards.
#pragma once
#include <complex>
#include <cstdint>

namespace orvane::cpu_engine {

// Whether the odd route takes n: odd n whose tile schedule has two radices
// or more, one of them a radix whose pass runs in spans (3, 5, 7, 9, 25 or a
// folded prime).
bool real_odd_ok(int n);

// rows real rows of n values -> rows of n/2 + 1 bins, unscaled.
template <class T>
void rfft_tile_odd(const T* x, std::complex<T>* y, int64_t rows, int n);

// rows of n/2 + 1 bins -> rows of n reals, scaled by 1/n; the imaginary part
// of bin 0 is ignored.
template <class T>
void irfft_tile_odd(const std::complex<T>* X, T* y, int64_t rows, int n);

}  // namespace orvane::cpu_engine
