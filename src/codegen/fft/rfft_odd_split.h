// The forward transform of one odd real row of n = r m inside one shared
// region, at about half the arithmetic of a complex transform of n and
// without any other row: the row is decimated into its r subsequences
// x[r t + i] (length m), subsequences 2p and 2p + 1 share one complex
// length-m transform as its real and imaginary parts (the last one alone,
// as the real part), the (r + 1) / 2 transforms run together, and the
// joining radix-r pass runs only the (m + 1) / 2 butterflies whose outputs
// and mirrors cover the half spectrum, bins 0 .. (n - 1) / 2.
#pragma once
#include <functional>
#include <string>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

// The decimation radix for an odd n whose split fits `entries` complex
// values of shared memory, or 0 (the row then runs as one complex row).
int odd_split_radix(int n, int entries);

// Emits the split transform over `buf` (the region; every thread of the
// block runs the text: it holds barriers). `sample(idx)` is the row's real
// value at the int expression idx; `store(k, re, im)` stores bin k, run
// exactly once per bin 0 .. (n - 1) / 2. The text (re)defines RSP.
void emit_odd_split_forward(Builder& b, const std::string& buf, int n, int r, int tpf,
                            const std::function<std::string(const std::string&)>& sample,
                            const std::function<void(const std::string&, const std::string&, const std::string&)>& store);

// The inverse, unscaled: `bin(k, dst)` declares cplx dst = bin k of the
// row's half spectrum (0 <= k <= (n - 1) / 2; the imaginary part of bin 0
// is the caller's to drop), `store(i, v)` stores real sample i; n times
// the row comes out. The joining butterflies run first (inverse radix r,
// conjugate twiddles), giving each subsequence's spectrum, paired as on the
// forward; the shared transforms run forward on the conjugates.
void emit_odd_split_inverse(Builder& b, const std::string& buf, int n, int r, int tpf,
                            const std::function<void(const std::string&, const std::string&)>& bin,
                            const std::function<void(const std::string&, const std::string&)>& store);

}  // namespace codegen
}  // namespace orvane
