// The shared-memory mixed-radix FFT kernel `orvane_fft`: batched complex
// FFTs of any length whose radix schedule is given, one row per TPF threads,
// rpb rows per block, each row in its own slice of dynamic shared memory.
//
// Parameters, in order: x (const iot*), out (iot*), tw (const cplx*: the
// double-precision twiddle table, unread in float), nrows (int). iot is cplx
// of the compute type, or __half2 for half-precision I/O.
// Launch: grid ceil(nrows / rpb), block tpf * rpb, dynamic shared memory
// mixed_fft_shared_bytes(N, dt, rpb) (mixed_stages.h).
// x and out may be the same buffer (in place) only in the in-place variant,
// whose pointers are not restrict-qualified: every row is loaded whole into
// shared memory before any of it is stored, and rows never share a block
// slice, so no extra scratch is needed.
#pragma once
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// The whole kernel text. `io` other than F16 means the compute type. `align`
// is the byte alignment both I/O pointers are known to have (16 when the
// driver allocated them; see pointer_align): 16-byte loads and stores and
// asynchronous copies are written only when it is at least 16.
std::string emit_mixed_fft(int N, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, bool inverse,
                           int rpb, Dtype io, int align = 16, bool inplace = false);

// The route key of emit_mixed_fft(N, factorize(N), ...): everything the text
// depends on beyond the process's once-read switches, plus ORVANE_RADER_DIRECT
// (read at every generation) when the schedule has a prime above 13.
std::string mixed_fft_key(int N, Dtype dt, Dtype io, bool inverse, int tpf, int rpb, int align, bool inplace);

}  // namespace codegen
}  // namespace orvane
