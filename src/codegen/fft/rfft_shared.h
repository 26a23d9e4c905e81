// Shared-memory real FFT kernels: one complex sequence per transform in
// dynamic shared memory, transformed by Stockham passes, one real row per
// transform so that no row reaches another: full mode (odd n) carries the row
// as the real part of a complex row of length n, half-length mode (even n)
// as its n/2 sample pairs.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_rfft"(x, out, tw, nrows). `async_load` allows the 16-byte
// asynchronous copy of the input (taken only where the layout permits it);
// the driver clears it for an input that is not 16-byte aligned.
std::string emit_rfft(int n, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, int rpb,
                      Dtype io, bool full, bool async_load = true);
// Kernel "orvane_irfft"(X, out, tw, nrows), scaled by 1/n.
std::string emit_irfft(int n, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, int rpb,
                       Dtype io, bool full);

// Complex entries of one transform's shared region for a length-m sequence.
int rfft_shared_stride(int m);
// Whether the forward half-length kernel may copy its input with 16-byte
// asynchronous copies: single precision in and out, m even, and an unpadded
// layout whose regions all start on a 16-byte boundary.
bool rfft_async_layout(int m, Dtype dt, Dtype io, int rpb);

}  // namespace codegen
}  // namespace orvane
