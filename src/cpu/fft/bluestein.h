// Bluestein's chirp transform: a length-n DFT as a circular convolution of
// length M, done with two row-engine transforms.
#pragma once
#include <vector>

#include "cpu/fft/row_engine.h"

namespace orvane::cpu_engine {

template <typename T>
struct BluesteinPlan {
  int n = 0;
  int M = 0;
  std::vector<T, ScratchAlloc<T>> bch;  // chirp, n interleaved complex values
  std::vector<T, ScratchAlloc<T>> F;    // forward M-point DFT of the filter, interleaved
};

// Smallest power of two >= 16 and >= 2n - 1 (the GPU's convolution length).
// Throws std::length_error when that does not fit the engine's int lengths.
int bluestein_M(int n);

// The convolution length of the engine's Bluestein plans: the smallest
// length >= 16 and >= need that the row engine takes (2-, 3-, 5- and
// 7-smooth multiples of 4).  Against the power of two it spares up to half
// the points: one row of 1429 points convolves over 2880 instead of 4096
// (one core, the M-point transform 29 -> 14 us).  Throws std::length_error
// past the engine's int lengths.
int bluestein_len(int64_t need);

template <typename T>
const BluesteinPlan<T>& bluestein_plan(int n, bool inverse);

// One row of bp.n complex values from x to y (may be the same row), times
// finalscale.  a, A, s0, s1: 2*bp.M values each.
template <typename T>
void bluestein_row(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                   const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1);

// The same row with its transforms and pointwise steps shared out over the
// engine pool (long rows that come alone); same results to the bit.
template <typename T>
void bluestein_row_pooled(const T* x, T* y, const BluesteinPlan<T>& bp, const RowPlan<T>& pmf,
                          const RowPlan<T>& pmi, T finalscale, T* a, T* A, T* s0, T* s1);

}  // namespace orvane::cpu_engine
