// Host twiddle tables and Rader constants of the GPU FFT kernels.
// W_m = exp(-2 pi i / m), the forward root.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

// a^e mod m by square-and-multiply (a reduced first); 1 for e == 0.
int64_t pow_mod(int64_t a, int64_t e, int64_t m);

// Smallest primitive root modulo the prime P (2 for P <= 3 or when none is
// found below P).
int prim_root(int P);

// Unnormalised forward DFT of the Rader kernel b_i = W_P^(g^-i mod P),
// i < L = P - 1, into br (real) and bi (imaginary), overwritten.  Direct
// O(L^2) sums.  P < 1 is refused (std::invalid_argument); P = 1 gives empty vectors.
void host_bhat(int P, int g, std::vector<double>& br, std::vector<double>& bi);

// Power-of-two layout, 3n/4 entries: W_(n/2)^k for k < n/4, then W_n^k for
// k < n/2.  Empty for n < 2.
template <typename T>
std::vector<std::complex<T>> pow2_twiddles(int n);
// Its entry count, known before it is built.
size_t pow2_twiddle_count(int n);

// Full layout: W_D^k for k < D; then, when P != 0, with L = P - 1 and
// g = prim_root(P): W_L^k (k < L), the Rader kernel spectrum (host_bhat), and
// the index pairs (pinv[q + 1], g^-q mod P) as exact integers.  D + 3L entries.
// D < 0 or a P that is neither 0 nor at least 2 is refused (std::invalid_argument).
template <typename T>
std::vector<std::complex<T>> full_twiddles(int D, int P);
// Its entry count, known before it is built.
size_t full_twiddle_count(int D, int P);

}  // namespace orvane
