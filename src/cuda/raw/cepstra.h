// Cepstral coefficients of log-mel rows on device pointers: an optional floor
// at each batch item's maximum minus top_db, then the liftered DCT-II of
// every frame.  Queued on the caller's stream.
#pragma once
#include <cstdint>

#include "cuda/ops/run_need.h"

namespace orvane::cuda {

// mp: B items of nf frames of n_in values (I/O type); op: the same frames
// with n_out coefficients each.  top_db >= 0 floors; below 0 or NaN does not.
// What cepstra_raw_t allocates (the DCT table unless built, the per-item
// peaks), counted into `need` before it allocates.
template <typename T>
void cepstra_raw_add_need(RunNeed& need, int64_t B, int n_in, int n_out, double lifter, double top_db);

template <typename T>
void cepstra_raw_t(uintptr_t mp, uintptr_t op, int64_t B, int64_t nf, int n_in, int n_out, double lifter,
                   double top_db, bool half_io, int dev_id, uintptr_t stream);

// The Python entry: prec 2 double, 0 float with half I/O, any other value
// float.  Sizes and pointers are checked first.
void cepstra_raw(uintptr_t mp, uintptr_t op, int64_t B, int64_t nf, int n_in, int n_out, double lifter, double top_db,
                 int prec, int dev_id, uintptr_t stream);

}  // namespace orvane::cuda
