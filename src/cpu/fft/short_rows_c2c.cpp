// The complex short-row kernels, compiled apart from the others: each
// file takes a share of the long compile of the unrolled kernels.
#include "cpu/fft/short_rows_kernels.h"

namespace orvane::cpu_engine::short_kernels {

#define ORVANE_SHORT_INSTANCE(T, K, INV, S) template Kernel<T> pick<T, K, INV, S>(int);
ORVANE_SHORT_PICKS(ORVANE_SHORT_INSTANCE, float)
ORVANE_SHORT_PICKS(ORVANE_SHORT_INSTANCE, double)
#undef ORVANE_SHORT_INSTANCE

}  // namespace orvane::cpu_engine::short_kernels
