// Small DFTs on values one thread holds in registers: the dispatcher every
// FFT emitter calls for its butterflies, and the composite register FFT it
// hands non-prime lengths to. All twiddles are constants of the text.
//
// Register lists: each entry names one `cplx` value (an identifier, array
// element or parenthesised expression); the emitters never write or declare
// their inputs. Results are r fresh locals in natural order, except that a
// forward length-1 transform returns its input unchanged.
#pragma once
#include <string>
#include <vector>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

// Length-r DFT of `in` (r names): out[k] = sum_a in[a] exp(-+2 pi i a k / r),
// minus forward, plus inverse. Composite r (and r = 1) go through
// emit_reg_fft, whose inverse carries 1/r; prime r are never scaled.
std::vector<std::string> emit_radix_dft(Builder& b, const std::vector<std::string>& in, int r, bool inverse);

// The symmetric-pair DFT of an odd r >= 3: pairs x_n with x_{r-n} so that
// every constant is a real scaling.
std::vector<std::string> emit_prime_symmetric(Builder& b, const std::vector<std::string>& in, int r, bool inverse);

// Stockham autosort FFT of length M >= 1 over the prime factors of M; the
// inverse is normalised by 1/M.
std::vector<std::string> emit_reg_fft(Builder& b, std::vector<std::string> reg, int M, bool inverse);

// False below 2, else trial division.
bool is_prime(int n);

}  // namespace codegen
}  // namespace orvane
