// The fused second stage of a long forward real FFT: the length-m1 column
// transforms of the four-step FFT of M = m1 m2 for column pairs (k2, m2 - k2)
// together, and the real split of the spectra that meet in shared memory.
#pragma once
#include <string>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// Kernel "orvane_rfft2"(x, out, tw, nrows): stage-1 intermediate rows (M
// values) in, M + 1 bins out. Block x owns columns blockIdx.x T .. + T - 1
// and their mirrors; grid (m2 / (2T) + 1, rows); m2 even, (m2 / 2) % T == 0.
// Every bin is stored by exactly one thread.
std::string emit_rfft_mirror2(int M, int m1, int m2, int T, int tpf, Dtype dt, const Backend& be, Dtype io);

}  // namespace codegen
}  // namespace orvane
