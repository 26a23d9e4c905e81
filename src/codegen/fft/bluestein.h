// Bluestein (chirp-z) FFT kernels of any length: the whole convolution of a
// row in one block's shared memory, or spread over three element-wise kernels
// around two global-memory FFTs of the padded length.
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// The convolution of the length-M row at bufA[SHP(k)] (stored, barrier
// passed) with the filter spectrum filt: forward passes, times filt and
// conjugated, forward passes again.  The caller conjugates and scales by
// 1/M, which makes the second transform the inverse one.
void emit_bluestein_convolve(Builder& b, int M, const std::vector<int>& schedM, int tpf);

// Kernel "orvane_fft" (x, out, tw, bch, filt, scale, nrows): rpb rows per
// block, tpf threads per row, one padded length-M row of shared memory each.
std::string emit_fft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf,
                               const Backend& be, int rpb);

// The half-precision vector type of the I/O, which is the compute complex
// itself when the compute precision is half too.
std::string bluestein_half_cplx(Dtype dt);
// The head of the global path's element-wise kernels, one thread per
// element: the header and signature into h, then `i` (the element, past
// `bound` the thread leaves) and `row` (grid y) into b.
void emit_bluestein_eltwise_head(std::ostringstream& h, Builder& b, const Backend& be, Dtype hdr, Dtype dt,
                                 const char* name, const std::string& params, const std::string& bound);

// Kernel "orvane_bgpre" (x, out, bch): work row = input row times the chirp,
// zero up to M.  kind 0 complex rows, 1 real rows, 2 Hermitian half spectra.
std::string emit_bluestein_gpre(int N, int M, Dtype dt, int kind, const Backend& be, Dtype io);
// Kernel "orvane_bgmul" (filt, z): work rows times the filter spectrum.
std::string emit_bluestein_gmul(int M, Dtype dt, const Backend& be);
// Kernel "orvane_bgpost" (z, out, bch, scale): N values (kind 1: N/2 + 1
// bins; kind 2: real parts) of work times chirp times scale, in the I/O type.
std::string emit_bluestein_gpost(int N, int M, Dtype dt, int kind, const Backend& be, Dtype io);

}  // namespace codegen
}  // namespace orvane
