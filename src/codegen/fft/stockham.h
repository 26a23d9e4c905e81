// Stockham autosort passes over complex sequences in shared memory, worked
// cooperatively by the tpf threads that own them (thread index `tid`):
// - one in-place pass of any radix over a sequence at buf[SHP(k)];
// - a whole radix schedule of such passes, prime radices above 13 going to a
//   cooperative Rader pass (or, under ORVANE_RADER_DIRECT, a direct DFT pass);
// - B interleaved sequences transformed together, one work item per
//   butterfly of every sequence, at sc[RSP(k*B + t)].
// Every pass ends with a block-wide barrier and contains barriers outside all
// guards, so every thread of the block must run the text.
#pragma once
#include <string>
#include <vector>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

// Multiplies legs 1..r-1 of a radix-r butterfly (r = legs.size()) by
// exp(-+2 pi i a idx / denom), a the leg: from the twiddle table when one
// holds denom, else as powers of leg 1's twiddle (one sincos per butterfly).
void emit_leg_twiddles(Builder& b, std::vector<std::string>& legs, const std::string& idx, int denom, bool inverse);

// One in-place pass of radix r (span Ls) over the length-M sequence at
// buf[SHP(k)]: all loads, a barrier, twiddles, the radix-r DFT and the
// autosort stores, a barrier.
void emit_inplace_stage(Builder& b, const std::string& buf, int M, int r, int Ls, int tpf, const std::string& tag,
                        bool inverse);

// The passes of `sched` (product M) over buf; returns the buffer that holds
// the natural-order result (always buf). `inverse` reaches only the in-place
// passes; the cooperative Rader and direct passes are always forward.
std::string emit_stockham_passes(Builder& b, std::string buf, int M, const std::vector<int>& sched, int tpf,
                                 bool inverse);

// The O(r) per-output DFT pass of a prime radix r (span Ls): one output per
// thread slot, valid anywhere in a schedule. Always forward.
void emit_coop_direct(Builder& b, const std::string& buf, int M, int r, int Ls, int tpf);

// B forward, unscaled FFTs of length L held interleaved at sc[RSP(k*B + t)]
// (RSP defined by the caller). Schedule factorize(L); nothing for L = 1.
void emit_batched_stockham(Builder& b, const std::string& sc, int B, int L, int tpf);

}  // namespace codegen
}  // namespace orvane
