/*
 * Builds on the host the complex root tables that the GPU FFT kernels read. Every root is computed
 * in double by one helper and narrowed to T as it is appended, so errors do not build up along a
 * table. For a Rader length the modular helpers run first: the primitive root fixes the
 * permutation, which then shapes both the kernel spectrum and the packed index pairs. Entries are
 * appended in layout order, so moving a loop moves the offsets a reader depends on.
 */
#include "dsp/twiddles.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

// exp(i * k * (-2 pi) / m), one sincos per entry.
std::complex<double> root_pow(int64_t k, int64_t m) {
  const double a = static_cast<double>(k) * (-2.0 * M_PI) * (1.0 / static_cast<double>(m));
  return {std::cos(a), std::sin(a)};
}

}  // namespace

// Products are formed before reduction, so (m - 1)^2 must fit in int64_t; every modulus passed
// here is an int. For 3^5 mod 7, r goes 1, 3, 5 while a goes 3, 2, 4.
int64_t pow_mod(int64_t a, int64_t e, int64_t m) {
  a %= m;
  if (a < 0) a += m;
  int64_t r = 1;
  while (e > 0) {
    if (e & 1) r = r * a % m;
    a = a * a % m;
    e >>= 1;
  }
  return r;
}

int prim_root(int P) {
  const int req = P - 1;
  if (req <= 1) return 2;
  std::vector<int> factors;
  int rem = req;
  if (req > 3) {
    // Trial division collects each distinct prime once; the 64-bit product keeps f * f from
    // overflowing near the int limit.
    for (int f = 2; static_cast<int64_t>(f) * f <= rem; ++f)
      if (rem % f == 0) {
        factors.push_back(f);
        while (rem % f == 0) rem /= f;
      }
  }
  if (rem > 1) factors.push_back(rem);
  for (int g = 2; g < P; ++g) {
    bool ok = true;
    // g generates the whole group exactly when no g^(req/q) is 1. For P = 7 the factors are 2 and
    // 3: 2^3 = 1 rejects 2, while 3^3 = 6 and 3^2 = 2 accept 3.
    for (int q : factors)
      if (pow_mod(g, req / q, P) == 1) { ok = false; break; }
    if (ok) return g;
  }
  return 2;
}

void host_bhat(int P, int g, std::vector<double>& br, std::vector<double>& bi) {
  if (P < 1) throw std::invalid_argument("host_bhat: P must be >= 1, got " + std::to_string(P));
  const int L = P - 1;
  std::vector<std::complex<double>> w(static_cast<size_t>(L)), b(static_cast<size_t>(L));
  for (int m = 0; m < L; ++m) w[m] = root_pow(pow_mod(g, m, P), P);
  // g^L = 1 mod P, so exponent L - i stands for -i; the modulo sends i = 0 back to entry 0.
  for (int i = 0; i < L; ++i) b[i] = w[(L - i) % L];
  br.assign(static_cast<size_t>(L), 0.0);
  bi.assign(static_cast<size_t>(L), 0.0);
  for (int q = 0; q < L; ++q) {
    std::complex<double> acc(0.0, 0.0);
    // The angle index q*m is reduced modulo L: the same root, exact argument.
    for (int m = 0; m < L; ++m) acc += b[m] * root_pow(static_cast<int64_t>(q) * m % L, L);
    br[q] = acc.real();
    bi[q] = acc.imag();
  }
}

size_t pow2_twiddle_count(int n) { return n < 2 ? 0 : static_cast<size_t>(n / 2 + n / 4); }

size_t full_twiddle_count(int D, int P) {
  // Negative D and P below 2 count as zero instead of wrapping to a huge size_t.
  return static_cast<size_t>(D > 0 ? D : 0) + 3 * static_cast<size_t>(P > 1 ? P - 1 : 0);
}

template <typename T>
std::vector<std::complex<T>> pow2_twiddles(int n) {
  std::vector<std::complex<T>> tw;
  if (n < 2) return tw;
  tw.reserve(pow2_twiddle_count(n));
  if (n > 3)
    for (int k = 0; k < n / 4; ++k) tw.emplace_back(root_pow(k, n / 2));
  for (int k = 0; k < n / 2; ++k) tw.emplace_back(root_pow(k, n));
  return tw;
}

template <typename T>
std::vector<std::complex<T>> full_twiddles(int D, int P) {
  if (D < 0) throw std::invalid_argument("full_twiddles: D must be >= 0, got " + std::to_string(D));
  if (P != 0 && P < 2)
    throw std::invalid_argument("full_twiddles: Rader prime must be 0 or >= 2, got " + std::to_string(P));
  const int L = P != 0 ? P - 1 : 0;
  std::vector<std::complex<T>> tw;
  tw.reserve(full_twiddle_count(D, P));
  for (int k = 0; k < D; ++k) tw.emplace_back(root_pow(k, D));
  for (int k = 0; k < L; ++k) tw.emplace_back(root_pow(k, L));
  if (P != 0) {
    const int g = prim_root(P);
    std::vector<double> br, bi;
    host_bhat(P, g, br, bi);
    for (int q = 0; q < L; ++q) tw.emplace_back(static_cast<T>(br[q]), static_cast<T>(bi[q]));
    // Discrete logarithm table: pinv[g^i mod P] = i. Slot 0 is no power of g and is not read
    // below.
    std::vector<int> pinv(static_cast<size_t>(P), 0);
    for (int i = 0; i < L; ++i) pinv[pow_mod(g, i, P)] = i;
    // Fermat's little theorem gives the inverse as g^(P-2). For P = 7, g = 3 it is 5, and the pair
    // at q = 1 is (2, 5).
    const int64_t ginv = P - 2 > 0 ? pow_mod(g, P - 2, P) : 1;
    for (int q = 0; q < L; ++q)
      tw.emplace_back(static_cast<T>(pinv[q + 1]), static_cast<T>(pow_mod(ginv, q, P)));
  }
  return tw;
}

template std::vector<std::complex<float>> pow2_twiddles<float>(int);
template std::vector<std::complex<double>> pow2_twiddles<double>(int);
template std::vector<std::complex<float>> full_twiddles<float>(int, int);
template std::vector<std::complex<double>> full_twiddles<double>(int, int);

}  // namespace orvane
