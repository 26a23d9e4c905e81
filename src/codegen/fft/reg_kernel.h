// The register-resident complex FFT kernel `orvane_fft`: each row of N points
// is held by T = N/ept threads, ept values each, computed in register passes
// of the radix schedule that trade values through shared memory between
// passes. Paths: the planar exchange (`split`, optionally through half
// planes), the complex exchange (optionally in windows of W elements), and
// two half-precision rows per lane (pair16).
//
// Kernel parameters, in order: const iot* x, iot* out, const cplx* tw,
// int nrows. Block T*rpb threads, grid.x = ceil(batches / rpb) with batches =
// rows (ceil(rows/2) in pair16 mode), dynamic shared memory
// reg_fft_shared_bytes(...). Rows are contiguous, N apart. tw (F64 only) holds
// exp(-2 pi i k/N), k < N; other precisions never read it.
//
// With `inplace` the x and out parameters are written without __restrict__,
// so the kernel may be launched with x == out (every value of a row is read
// before the row's first store); the flag must be part of the route key.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

std::string emit_fft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, bool inverse,
                          int rpb, int W, Dtype io, int ept, bool split, bool pair16, bool inplace = false);

// Whether the kernel can run this schedule: radices non-empty, each >= 1
// and dividing ept, product N; ept dividing N; the window (W <= 0 or W > N
// meaning N) dividing N and a multiple of the threads per row. The emitter
// does not check; a driver whose schedule comes from the environment should.
bool reg_fft_schedule_ok(int N, const std::vector<int>& radices, int ept, int W);

// Options as the emitter normalises them.
struct RegFftShape {
  Dtype io;           // F16 or the compute type
  int W;              // exchange window, dividing N
  bool split;         // planar exchange
  bool pair;          // two rows per lane
  bool hx;            // half-precision planes
  int T;              // threads per row
  int block;          // T * rpb
  int rows_per_batch; // 2 in pair mode
  int pad;            // shared elements per row slot
  int elem_bytes;     // bytes of one shared element
  std::int64_t shared_bytes;  // rpb * pad * elem_bytes
  int minb;           // second __launch_bounds__ argument, 0 for none
};
RegFftShape reg_fft_shape(int N, Dtype dt, bool inverse, int rpb, int W, Dtype io, int ept, bool split,
                          bool pair16);

}  // namespace codegen
}  // namespace orvane
