// Register-resident real FFT kernels: every value of a transform lives in
// registers, threads trade values through a small shared exchange buffer.
// Every transform carries one real row, so no row reaches another: odd n as
// the real part of a complex row of length n, even n as a complex row of its
// n/2 sample pairs.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_rfft"(x, out, tw, nrows): N is n (odd) or n/2 (even);
// radices multiply to N and each divides ept.
std::string emit_rfft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, int rpb,
                           Dtype io, int ept, bool odd);
// Kernel "orvane_irfft"(X, out, tw, nrows), the inverse (scaled by 1/n).
std::string emit_irfft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, int rpb,
                            Dtype io, int ept, bool odd);

// Scalars of the shared buffer one transform owns.
int rfft_regs_scalars(int N, int ept, bool inverse);

}  // namespace codegen
}  // namespace orvane
