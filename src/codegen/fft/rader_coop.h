// Cooperative Rader pass: the last Stockham pass of a schedule whose final
// radix is a prime P > 13. The P-1 non-zero inputs of each of the B = M/P
// groups are permuted by powers of a primitive root into a cyclic convolution
// of length P-1, and the B convolutions run as two batched FFTs in a scratch
// area right after the sequence's SHP extent (rader_scratch(M) entries).
#pragma once
#include <string>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

// Entries of the SHP-indexed extent of a length-m sequence: m, plus m/16 + 1
// under ORVANE_MIXPAD. Scratch of a sequence starts right after it.
int shp_extent(int m);

// Appends the pass for prime P with span Ls (Ls * P = M) over buf[SHP(k)].
// The permutations and the kernel spectrum come from the registered Rader
// region (a table of exactly P - 1 entries) when there is one and a table
// serves the twiddles of P * Ls; otherwise they are constants of the text:
// unrolled into the group loops for P - 1 <= 64, else a constant array read
// like the region. Any group count is served: each per-group step loops over
// the groups.
void emit_coop_rader(Builder& b, const std::string& buf, int M, int P, int Ls, int tpf);

}  // namespace codegen
}  // namespace orvane
