// Real-input FFT, inverse real FFT and the split and merge steps that turn a
// half-length complex spectrum into a real row's bins and back.
#pragma once
#include <complex>
#include <cstdint>

#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

// rows real rows of n values -> rows of n/2+1 bins, unscaled.  x and y must
// not overlap.  n < 1 or rows < 1 do nothing.
template <typename T>
void rfft(const T* x, std::complex<T>* y, int64_t rows, int n);

// rows of n/2+1 bins -> rows of n real values, scaled by 1/n.  The imaginary
// parts of bin 0 and (even n) bin n/2 are ignored.  X is not modified.
template <typename T>
void irfft(const std::complex<T>* X, T* y, int64_t rows, int n);

// How rfft and irfft transform length n.  Every route transforms each row on
// its own (even lengths as the packed half-length row, odd ones as real data:
// real_odd.h, real_bluestein.h; BluesteinFull is the odd Bluestein route,
// TileFull the odd tile lengths), so a row's result never depends on the
// other rows of the batch.
enum class RealRoute { Row, BluesteinHalf, BluesteinFull, TileFull, TileHalf };
RealRoute real_route(int n);

// Z (m-point DFT of the packed row) -> bins X_0 .. X_m of the real row.
// Stores past the caches when nt_stores_on(), or always plain with plain.
template <typename T>
void rfft_split(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                const SplitTw<T>& st, bool plain = false);

// Bins X_0 .. X_m -> Z whose inverse m-point DFT over m is the packed row.
template <typename T>
void irfft_merge(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st);

// The split and merge in parts, so that a long row can share them out:
// units [lo, hi) of split_units(m); the edge bins and the scalar tail belong
// to the last unit.  The parts of one row together equal the whole call.
template <typename T>
int64_t split_units(int m);
// The first bin of the scalar tail: bins 1 .. split_kvec - 1 go by vectors.
template <typename T>
int split_kvec(int m);
template <typename T>
void rfft_split_part(const T* z, std::complex<T>* yr, int m, const std::complex<double>* tw,
                     const SplitTw<T>& st, int64_t lo, int64_t hi, bool plain = false);
template <typename T>
void irfft_merge_part(const std::complex<T>* Xr, T* zin, int m, const SplitTw<T>& st,
                      int64_t lo, int64_t hi);

}  // namespace orvane::cpu_engine
