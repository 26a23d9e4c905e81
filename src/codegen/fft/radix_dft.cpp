/*
 * Writes small DFTs as straight-line kernel text over named complex values. The dispatcher picks a
 * butterfly by length, and composite lengths go to a Stockham FFT that calls the dispatcher again
 * for each prime factor. Large forward primes go to Rader's method, which itself calls the
 * Stockham FFT at length r - 1, so the recursion runs on ever smaller factors. Scaling by 1/M
 * happens once, at the end of the inverse Stockham FFT; the prime butterflies stay unscaled.
 */
#include "codegen/fft/radix_dft.h"

#include <cmath>

#include "codegen/fft/rader_regs.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

using Names = std::vector<std::string>;

constexpr double kTwoPi = 6.283185307179586;
// cos(pi/3), sin(pi/3).
constexpr double kC3a = 0.5;
constexpr double kC3b = 0.8660254037844386;
// -(cos(2pi/5) + cos(4pi/5))/2, (cos(2pi/5) - cos(4pi/5))/2, sin(2pi/5), sin(pi/5).
constexpr double kC5a = 0.25;
constexpr double kC5b = 0.5590169943749475;
constexpr double kC5s72 = 0.9510565162951535;
constexpr double kC5s36 = 0.5877852522924732;

Val V(const std::string& s) { return Val{s, Val::Kind::Complex}; }

// i * z, written as one line.
std::string times_i(Builder& b, const std::string& z) { return b.cmk("-" + z + ".y", z + ".x").name; }

// The length-2 factor is -1 in both directions, so no inverse flag is needed.
Names radix2(Builder& b, const Names& x) {
  const std::string o0 = b.cadd(V(x[0]), V(x[1])).name;
  const std::string o1 = b.csub(V(x[0]), V(x[1])).name;
  return {o0, o1};
}

Names radix3(Builder& b, const Names& x, bool inverse) {
  const Val t = b.cadd(V(x[1]), V(x[2]));
  const Val d = b.csub(V(x[1]), V(x[2]));
  const Val y0 = b.cadd(V(x[0]), t);
  // cos(2pi/3) is -1/2, so both non-zero outputs share x0 - t/2 and differ in the sign of
  // i*sin(pi/3)*d.
  const Val u = b.csub(V(x[0]), b.cscale(t, kC3a));
  const Val sd = b.cscale(d, kC3b);
  const Val v = V(times_i(b, sd.name));
  Val y1, y2;
  if (inverse) {
    y1 = b.cadd(u, v);
    y2 = b.csub(u, v);
  } else {
    y1 = b.csub(u, v);
    y2 = b.cadd(u, v);
  }
  return {y0.name, y1.name, y2.name};
}

// Pairs x1 with x4 and x2 with x3, so the constants become real scalings. The cosine part uses sum
// and difference: -0.25 + 0.559 = 0.309 = cos(2pi/5) and -0.25 - 0.559 = -0.809 = cos(4pi/5),
// which gives m1 and m2 from two scalings.
Names radix5(Builder& b, const Names& x, bool inverse) {
  const Val t1 = b.cadd(V(x[1]), V(x[4]));
  const Val t2 = b.cadd(V(x[2]), V(x[3]));
  const Val t3 = b.csub(V(x[1]), V(x[4]));
  const Val t4 = b.csub(V(x[2]), V(x[3]));
  const Val t5 = b.cadd(t1, t2);
  const Val y0 = b.cadd(V(x[0]), t5);
  const Val u = b.csub(V(x[0]), b.cscale(t5, kC5a));
  const Val w = b.cscale(b.csub(t1, t2), kC5b);
  const Val m1 = b.cadd(u, w);
  const Val m2 = b.csub(u, w);
  const Val s4a = b.cscale(t4, kC5s36);
  const Val s3a = b.cscale(t3, kC5s72);
  const Val p1 = b.cadd(s3a, s4a);
  const Val s4b = b.cscale(t4, kC5s72);
  const Val s3b = b.cscale(t3, kC5s36);
  const Val p2 = b.csub(s3b, s4b);
  const Val ip1 = V(times_i(b, p1.name));
  const Val ip2 = V(times_i(b, p2.name));
  // Forward: y1 = m1 - i p1, y4 = m1 + i p1, y2 = m2 - i p2, y3 = m2 + i p2.
  auto minus = [&](const Val& a, const Val& c) { return inverse ? b.cadd(a, c) : b.csub(a, c); };
  // The inverse swaps the signs of the i*p terms, which exchanges y1 with y4 and y2 with y3.
  auto plus = [&](const Val& a, const Val& c) { return inverse ? b.csub(a, c) : b.cadd(a, c); };
  const Val y1 = minus(m1, ip1);
  const Val y4 = plus(m1, ip1);
  const Val y2 = minus(m2, ip2);
  const Val y3 = plus(m2, ip2);
  return {y0.name, y1.name, y2.name, y3.name, y4.name};
}

// Every output a chain of products with freshly written twiddle constants.
Names direct_dft(Builder& b, const Names& x, int r, bool inverse) {
  Names out(r);
  for (int bo = 0; bo < r; ++bo) {
    Val acc = V(x[0]);
    for (int a = 1; a < r; ++a) {
      // Exponents repeat modulo r, and a zero exponent skips the product: for r = 5, a = 3, bo = 4
      // the exponent is 12 % 5 = 2.
      const int e = static_cast<int>((static_cast<long long>(a) * bo) % r);
      Val term = V(x[a]);
      if (e != 0) {
        const Val w = b.ctw(e, r, inverse);
        term = b.cmul(w, term);
      }
      acc = b.cadd(acc, term);
    }
    out[bo] = acc.name;
  }
  return out;
}

}  // namespace

bool is_prime(int n) {
  if (n < 2) return false;
  // The 64-bit counter keeps i * i from overflowing when n is near the int limit.
  for (long long i = 2; i * i <= n; ++i)
    if (n % i == 0) return false;
  return true;
}

// Outputs k and r - k share the cosine sum P and the sine sum Q and differ in the sign of iQ. For
// r = 7, h is 3 and the pairs are (1,6), (2,5) and (3,4); slot 0 of A and S stays empty.
Names emit_prime_symmetric(Builder& b, const Names& x, int r, bool inverse) {
  const int h = (r - 1) / 2;
  Names A(h + 1), S(h + 1);
  for (int n = 1; n <= h; ++n) {
    A[n] = b.cadd(V(x[n]), V(x[r - n])).name;
    S[n] = b.csub(V(x[n]), V(x[r - n])).name;
  }
  Names out(r);
  Val dc = V(x[0]);
  for (int n = 1; n <= h; ++n) dc = b.cadd(dc, V(A[n]));
  out[0] = dc.name;
  const double inv_r = 1.0 / r;
  for (int k = 1; k <= h; ++k) {
    // Regrouping this product can change its rounding, and with it the constants written into the
    // text.
    auto angle = [&](int n) { return ((n * kTwoPi) * k) * inv_r; };
    Val P = b.cscale(V(A[1]), std::cos(angle(1)));
    Val Q = b.cscale(V(S[1]), std::sin(angle(1)));
    for (int n = 2; n <= h; ++n) {
      const double th = angle(n);
      P = b.cadd(P, b.cscale(V(A[n]), std::cos(th)));
      Q = b.cadd(Q, b.cscale(V(S[n]), std::sin(th)));
    }
    const Val base = b.cadd(V(x[0]), P);
    const Val iQ = V(times_i(b, Q.name));
    if (inverse) {
      out[k] = b.cadd(base, iQ).name;
      out[r - k] = b.csub(base, iQ).name;
    } else {
      out[k] = b.csub(base, iQ).name;
      out[r - k] = b.cadd(base, iQ).name;
    }
  }
  return out;
}

// The order of the tests matters. Rader is taken for forward primes above 13, while an inverse
// prime of that size falls through to the symmetric form. Lengths 3 and 5 use direct_dft when the
// radix modules are off, and 7, 11 and 13 use the symmetric form.
Names emit_radix_dft(Builder& b, const Names& in, int r, bool inverse) {
  const bool prime = is_prime(r);
  if (r > 13 && prime && !inverse) return emit_rader(b, in, r);
  if (r == 2) return radix2(b, in);
  if (r == 3 && use_radix_modules(b.dtype())) return radix3(b, in, inverse);
  if (r == 5 && use_radix_modules(b.dtype())) return radix5(b, in, inverse);
  if (!prime) return emit_reg_fft(b, Names(in), r, inverse);
  if (r > 6) return emit_prime_symmetric(b, in, r, inverse);
  return direct_dft(b, in, r, inverse);
}

// Ls is the length already transformed, and each pass merges r such pieces. At M = 6 with factors
// 2 then 3, the second pass has Ls = 2; its t = 1 gives i = 0, j = 1, reads src[1], src[3], src[5]
// and fills out[1], out[3], out[5]. This placement keeps the result in natural order without a
// reversal step.
Names emit_reg_fft(Builder& b, Names reg, int M, bool inverse) {
  int leftover = 1;
  const std::vector<int> sched = factorize_primes(M, leftover);
  Names src = std::move(reg);
  int Ls = 1;
  for (const int r : sched) {
    const int Nt = M / r, rLs = r * Ls;
    Names out(M);
    for (int t = 0; t < Nt; ++t) {
      const int i = t / Ls, j = t % Ls;
      Names in(r);
      for (int a = 0; a < r; ++a) in[a] = src[t + a * Nt];
      for (int a = 1; a < r; ++a) {
        const int e = a * j;
        if (e == 0) continue;
        const Val w = b.ctw(e, rLs, inverse);
        in[a] = b.cmul(w, V(in[a])).name;
      }
      const Names o = emit_radix_dft(b, in, r, inverse);
      for (int bo = 0; bo < r; ++bo) out[i * rLs + j + bo * Ls] = o[bo];
    }
    src = std::move(out);
    Ls = rLs;
  }
  // The factors here are prime, so no nested call has scaled yet and 1/M is applied exactly once.
  if (inverse) {
    const double s = 1.0 / M;
    for (int a = 0; a < M; ++a) src[a] = b.cscale(V(src[a]), s).name;
  }
  return src;
}

}  // namespace codegen
}  // namespace orvane
