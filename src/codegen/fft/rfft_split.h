// The element-wise halves of a long real FFT that runs as a complex FFT of
// half its length: the split of the half-length spectrum into the N/2 + 1
// bins of the real transform (in any output mode), and the Hermitian fold
// that prepares an inverse.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_rsplit"(z, out, tw, nrows): rows of M = N/2 complex values
// of the FFT of the sample pairs in, rows of M + 1 bins in mode `mode` and
// precision `out_dtype` out; one thread per bin, rows on grid y. `eps` is
// read in mode DB only. N must be even.
std::string emit_rfft_split(int N, int tpf, Dtype dt, const Backend& be, OutMode mode, Dtype out_dtype,
                            double eps);

// Kernel "orvane_rpack"(x, z, tw, nrows): rows of M + 1 bins (half pairs when
// io is F16) in, rows of M complex values out whose inverse FFT scaled by
// 1/M are the real samples in pairs. The imaginary parts of the DC and the
// Nyquist bin are taken as zero, as every inverse real route does.
std::string emit_irfft_pack(int N, int tpf, Dtype dt, const Backend& be, Dtype io);

}  // namespace codegen
}  // namespace orvane
