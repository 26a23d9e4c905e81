// The complex short-row kernels, compiled apart from the others: each
// file takes a share of the long compile of the unrolled kernels.
#include "cpu/fft/short_rows_kernels.h"

namespace orvane::cpu_engine::short_kernels {

ORVANE_SHORT_PICKS(ORVANE_SHORT_INSTANCE, float)
ORVANE_SHORT_PICKS(ORVANE_SHORT_INSTANCE, double)

}  // namespace orvane::cpu_engine::short_kernels
