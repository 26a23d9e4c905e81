// The standard opening of every generated kernel: dialect definitions, the
// complex type and its helpers, bit reversal and reflect padding; and the
// registration of double-precision twiddle tables with a Builder.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// "typedef <i64> I64;", "#define TG <q>", "#define DEV <q>".
std::string emit_dialect_defs(const Backend& be);
// The dialect definitions, then `cplx` and cmk/cadd/csub/cmul for dt.
std::string emit_cplx_helpers(const Backend& be, Dtype dt);
// "#define PAD <pad>" and the refl(pos) macro (mirror at both ends, edge
// samples not repeated); the kernel defines SIG_LEN.
std::string emit_refl_macro(int pad);
// Preamble of the power-of-two STFT-family kernels.
std::string emit_prelude(const Spec& s, const Backend& be);
// "#define EPS <eps>" with the 17-digit constant format of Builder::fmt.
std::string emit_eps_define(double eps);
// Double precision only: registers the table (D, tw) and, for a Rader prime P
// of the schedule, its P - 1 twiddles stored right after it.
void register_f64_luts(Builder& b, Dtype dt, int D, const std::string& tw, const std::vector<int>& sched);

}  // namespace codegen
}  // namespace orvane
