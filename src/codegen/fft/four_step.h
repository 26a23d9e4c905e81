// The two stage kernels of the four-step FFT of length N = n1 * n2, for rows
// too long for one block's shared memory.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Shared entries of a tile of T columns of length L with one pad slot per 16.
inline int factor_shared_elems(int T, int L) {
  const int x = T * L;
  return x + ((x - 1) >> 4) + 1;
}

// Kernel "orvane_fft" (x, out, tw, nrows) of stage 1 (length-n2 columns,
// twiddled, stored transposed) or stage 2 (length-n1 columns, natural order).
// `aligned`: the caller's rows start on 16-byte boundaries, so the float
// path may move two complex values per float4.
std::string emit_fft_factor(int N, int n1, int n2, bool stage2, int T, int tpf, Dtype dt, const Backend& be,
                            bool inverse, Dtype io, bool aligned = true);

}  // namespace codegen
}  // namespace orvane
