// Bluestein real and inverse-real FFT kernels: the shared-memory chirp-z
// core of the complex Bluestein kernel, one real row per complex transform
// (never two rows in one, so that no row reaches another's result): an odd
// row as a convolution pruned to its (N + 1) / 2 independent bins (M >=
// N + (N - 1) / 2, its filter holding only the lags that reach them), an
// even one as the complex row of its N/2 sample pairs (M >= N - 1).
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_rfft"(x, out, tw, bch, filt, scale, nrows): rows of N reals
// to rows of N/2 + 1 bins.
std::string emit_rfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                int rpb);
// Kernel "orvane_irfft"(x, out, tw, bch, filt, scale, nrows): rows of N/2 + 1
// bins to rows of N reals. The imaginary parts of the DC and (even N) the
// Nyquist bin are ignored, as a real row has none.
std::string emit_irfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                 int rpb);

}  // namespace codegen
}  // namespace orvane
