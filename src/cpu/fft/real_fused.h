// The row route of the real transforms with the split done inside the last
// sweep of the half-length complex FFT (rfft) and the merge inside its first
// sweep (irfft).  Such a sweep works through blocks of columns together with
// their mirror columns in a small buffer, so the half-length spectrum is never
// written out and read back whole.  Results equal row_c2c + rfft_split and
// irfft_merge + row_c2c to the bit, whatever the RowRun.
#pragma once
#include <complex>

#include "cpu/fft/row_engine.h"
#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

// Whether the fused forms take the rows whose half-length plan is pl.
template <typename T>
bool rfft_fused_ok(const RowPlan<T>& pl);
template <typename T>
bool irfft_fused_ok(const RowPlan<T>& pl, int m);

// One real row x of 2m values -> its m+1 bins y (pl = row_plan(m, false),
// tw = twiddle_cache(2m), st = split_tw(2m)); nt: y is written with
// streaming stores.  s0 and s1: work areas of row_work_vals<T>(m) values.
template <typename T>
void rfft_row_fused(const T* x, std::complex<T>* y, int m, const RowPlan<T>& pl,
                    const std::complex<double>* tw, const SplitTw<T>& st, const RowRun& how,
                    bool nt, T* s0, T* s1);

// m+1 bins X -> the real row y of 2m values times scale (pl = row_plan(m,
// true), st = split_tw(2m)).  X is not modified; s0 and s1 as above.
template <typename T>
void irfft_row_fused(const std::complex<T>* X, T* y, int m, const RowPlan<T>& pl,
                     const SplitTw<T>& st, T scale, const RowRun& how, T* s0, T* s1);

}  // namespace orvane::cpu_engine
