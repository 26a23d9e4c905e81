// The row load and row store of the shared-memory mixed-radix FFT kernel, and
// the shared-memory layout of its rows. The forms move 16 bytes per access
// (float4 or cp.async) only where the caller's pointers and the shared
// destinations allow it, else one complex or one scalar at a time.
#pragma once
#include <cstdint>
#include <string>

#include "codegen/builder.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// One row's slice of dynamic shared memory, in complex entries: the
// SHP-indexed data (n, plus n/16 + 1 under ORVANE_MIXPAD), then the Rader
// scratch of the schedule's prime above 13 (rader_scratch(n)). `stride` is
// the distance between the slices of consecutive rows of a block.
struct MixedRowLayout {
  int pn = 0;       // data extent; the Rader scratch starts here
  int scratch = 0;  // Rader scratch entries
  int stride = 0;   // pn + scratch
};
MixedRowLayout mixed_row_layout(int n);

// Dynamic shared bytes of a block of rpb rows of length n in compute type dt,
// and whether that fits a per-block limit. The emitter indexes exactly this.
std::int64_t mixed_fft_shared_bytes(int n, Dtype dt, int rpb);
bool mixed_fft_fits(int n, Dtype dt, int rpb, std::int64_t limit);

// The I/O type of a kernel: F16, else the compute type.
inline Dtype mixed_io_type(Dtype dt, Dtype io) { return io == Dtype::F16 ? Dtype::F16 : dt; }

// The alignment class (bytes) the row accesses may rely on, from the
// alignment both I/O pointers are known to have: 16 (vector and
// asynchronous forms), the size of one I/O complex (element forms), or the
// size of one I/O scalar (component forms). Route keys use this value, so
// alignments that give one text share one kernel.
int mixed_align_class(int align, Dtype dt, Dtype io);

// Largest power of two (at most 16) dividing every address: what the driver
// passes as `align` for pointers x and out.
int pointer_align(std::uint64_t x, std::uint64_t out);

// What the row forms depend on.
struct MixedIo {
  Dtype dt = Dtype::F32;  // compute type
  Dtype io = Dtype::F32;  // I/O type (F16 or dt)
  int n = 0;
  bool inverse = false;
  int align = 16;         // mixed_align_class of the I/O pointers
  bool async_ok = false;  // every 16-byte shared destination of a row is 16-byte aligned
};

// The row load from xb into bufA[SHP(i)] (conjugating for an inverse
// kernel), as loops of i from tid in steps of TPF. No barrier.
void emit_mixed_load(Builder& b, const MixedIo& m);
// The row store of fin[SHP(i)] to out + batch * n (conjugated and scaled by
// INVSC for an inverse kernel).
void emit_mixed_store(Builder& b, const MixedIo& m, const std::string& fin);

}  // namespace codegen
}  // namespace orvane
