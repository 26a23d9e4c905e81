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
// Whether eps is positive in the compute precision dt (1e-50 is 0 in float).
bool eps_positive(double eps, Dtype dt);
// Under a positive eps a bin X of value zero has gradient zero: the line
// that sets its decibel chain factor c (scalar type sc) to 0 unless the
// gradient it came from is NaN (`nan`, a condition; by default c's own).
// With an eps the precision holds only as a subnormal, c overflows to
// infinity, and c times the zero bin would be NaN.
std::string emit_db_zero_bin(const std::string& X, const std::string& c, const std::string& sc,
                             const std::string& nan = "");
// Double precision only: registers the table (D, tw) and, for a Rader prime P
// of the schedule, its P - 1 twiddles stored right after it.
void register_f64_luts(Builder& b, Dtype dt, int D, const std::string& tw, const std::vector<int>& sched);

}  // namespace codegen
}  // namespace orvane
