// Fixed-shape register FFT kernels `orvane_fft` for N = E*E (EPT: E threads
// per row, two radix-E passes, one transpose) and N = E*E*E (EPT3: E*E
// threads per row, three passes, two transposes).
//
// Kernel parameters as the register kernel: const iot* x, iot* out,
// const cplx* tw, int nrows. Block ept_block(...) threads, grid.x =
// ceil(rows / rpb), dynamic shared memory ept_shared_bytes(...); tw is read
// in F64 only (exp(-2 pi i k/N), k < N). `inplace` drops __restrict__ from x
// and out so that x == out may be launched (all loads precede the first
// barrier, all stores follow the last); it belongs in the route key.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

std::string emit_fft_ept(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb, Dtype io,
                         bool inplace = false);
std::string emit_fft_ept3(int N, int E, Dtype dt, const Backend& be, bool inverse, int rpb, Dtype io,
                          bool inplace = false);

// Threads per block: E*rpb (EPT), E*E*rpb (EPT3).
int ept_block(int E, int rpb, bool three);
// Shared bytes the kernel indexes: rpb*E*(E+1) (EPT) or rpb*E^3 (EPT3)
// complex values of dt.
std::int64_t ept_shared_bytes(int E, int rpb, Dtype dt, bool three);

}  // namespace codegen
}  // namespace orvane
