// Declarations of the shared-memory FFT stages and single-kernel FFT emitters
// that the Bluestein, four-step and routing code builds on.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

std::string emit_stockham_passes(Builder& b, std::string buf, int M, const std::vector<int>& sched,
                                 int tpf, bool inverse);
void emit_batched_stockham(Builder& b, const std::string& sc, int B, int L, int tpf);
std::string emit_mixed_fft(int N, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be,
                           bool inverse, int rpb, Dtype io, int align = 16, bool inplace = false);

}  // namespace codegen
}  // namespace orvane
