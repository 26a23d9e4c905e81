// Bluestein's transform of one odd real row, pruned to what a real row
// needs: the forward transform computes only the bins 0 .. (n-1)/2, the
// inverse reads only them and keeps only the real part.  Either convolution
// then spans about 3n/2 points instead of 2n: a row of 1009 points convolves
// over 1536 instead of 2048 (of 101 points: over 160 instead of 256), each
// row on its own.
#pragma once
#include <complex>
#include <vector>

#include "cpu/fft/row_engine.h"

namespace orvane::cpu_engine {

template <typename T>
struct RealBluesteinPlan {
  int n = 0;
  int M = 0;
  // Chirp, interleaved complex values, zeros past n up to M points or more.
  std::vector<T, ScratchAlloc<T>> ch;
  std::vector<T, ScratchAlloc<T>> cho;    // inverse: the chirp times 2/n, as ch
  // M-point DFT of the pruned filter, over M (and kTwSlack values: the fused
  // passes read it as twiddles).
  std::vector<T, ScratchAlloc<T>> F;
  // The plans of M take the multiplies into their first and last passes
  // (real_bluestein_passes.h); otherwise they run as sweeps of their own.
  bool fused = false;
  // Fused rows whose convolution joins the forward transform's last step,
  // the filter's multiply and the inverse's first pass in one sweep: the
  // forward plan that ends in a 16-point step for it (null: none).
  const RowPlan<T>* pmj = nullptr;
};

// Cached per odd n >= 3 and direction.
template <typename T>
const RealBluesteinPlan<T>& real_bluestein_plan(int n, bool inverse);

// One real row of n values -> bins 0 .. (n-1)/2, unscaled.  a, A, s0, s1:
// row_work_vals<T>(M) values each.  pooled: the transforms are shared out
// over the engine pool (a long row that comes alone); same bits.
template <typename T>
void real_bluestein_fwd(const T* x, std::complex<T>* y, const RealBluesteinPlan<T>& bp,
                        const RowPlan<T>& pmf, const RowPlan<T>& pmi, bool pooled, T* a, T* A,
                        T* s0, T* s1);

// Bins 0 .. (n-1)/2 -> one real row of n values, scaled by 1/n; the
// imaginary part of bin 0 is ignored.
template <typename T>
void real_bluestein_inv(const std::complex<T>* X, T* y, const RealBluesteinPlan<T>& bp,
                        const RowPlan<T>& pmf, const RowPlan<T>& pmi, bool pooled, T* a, T* A,
                        T* s0, T* s1);

}  // namespace orvane::cpu_engine
