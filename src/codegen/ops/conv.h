// Element-wise kernels of FFT convolution and its backward pass: staging
// rows into zeroed transform rows ("orvane_convstage"), the spectral product
// ("orvane_convmul"), cutting the kept window ("orvane_convslice") and the
// column sums over rows ("orvane_convrowsum").  Each source holds one kernel
// launched with 256-thread blocks; blockIdx.y is the row (except rowsum).
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// (x, out, len, nf, off): out[row*nf + off + j] = x[row*len + j], or
// x[row*len + len-1-j] when rev; conjugated when cplx and conj.  Real rows
// read __half when io_in is F16, else dt.
std::string emit_conv_stage(Dtype dt, Dtype io_in, bool cplx, bool rev, bool conj, const Backend& be);

// (w, z, nb, bstride): z[row*nb + i] *= w[(bstride ? row : 0)*nb + i].
std::string emit_conv_mul(Dtype dt, const Backend& be);

// (x, y, nf, start, outlen): y[row*outlen + j] = x[row*nf + start + j] as
// __half when io_out is F16, else dt.
std::string emit_conv_slice(Dtype dt, Dtype io_out, const Backend& be);

// (x, y, rows, len): y[j] = sum over rows of x[r*len + j], ascending r; real
// sums written as __half when io_out is F16.
std::string emit_conv_rowsum(Dtype dt, Dtype io_out, bool cplx, const Backend& be);

}  // namespace codegen
}  // namespace orvane
