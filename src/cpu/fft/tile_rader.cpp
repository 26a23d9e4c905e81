// Rader's prime butterfly: for a prime p whose p - 1 is 13-smooth, the p-point
// DFT becomes a cyclic convolution of length L = p - 1 over the inputs in
// primitive-root order, done with two inner tile transforms of length L.
#include <cmath>
#include <memory>

#include "cpu/fft/once_cache.h"
#include "cpu/fft/tile_engine.h"
#include "cpu/fft/tile_kernels.h"
#include "cpu/fft/tile_passes.h"
#include "cpu/fft/twiddle.h"

namespace orvane::cpu_engine {

namespace {
// Square-and-multiply over the bits of e. Both factors stay below m, so for a modulus that fits an
// int every product is under 2^62 and cannot overflow. pow_mod(3, 5, 7): the low bit gives r = 3,
// b goes 3, 2, 4, and the top bit gives 3 * 4 mod 7 = 5.
int64_t pow_mod(int64_t b, int64_t e, int64_t m) {
  int64_t r = 1 % m;
  b %= m;
  while (e > 0) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return r;
}
}  // namespace

// Smallest g whose powers reach every nonzero residue mod the prime p. It is enough that g^(phi/q)
// != 1 for each prime factor q of phi. For p = 7 (factors 2 and 3), 2 fails since 2^3 mod 7 = 1,
// while 3 passes with 3^3 = 6 and 3^2 = 2.
int primitive_root(int p) {
  const int64_t phi = int64_t(p) - 1;
  if (phi <= 1) return 2;
  std::vector<int64_t> factors;
  int64_t m = phi;
  for (int64_t d = 2; d * d <= m; ++d) {
    if (m % d == 0) {
      factors.push_back(d);
      while (m % d == 0) m /= d;
    }
  }
  // Trial division stops at the square root, so what is left above 1 is itself one prime factor.
  if (m > 1) factors.push_back(m);
  for (int64_t g = 2; g < p; ++g) {
    bool ok = true;
    for (const int64_t q : factors) {
      if (pow_mod(g, phi / q, p) == 1) { ok = false; break; }
    }
    if (ok) return int(g);
  }
  return 2;
}

namespace {

template <class T>
std::unique_ptr<RaderPlan<T>> build_rader_plan(int p, bool inverse) {
  auto rp = std::make_unique<RaderPlan<T>>();
  const int L = p - 1;
  rp->p = p;
  rp->L = L;
  const int64_t g = primitive_root(p);
  rp->perm_in.resize(L);
  rp->perm_out.resize(L);
  int64_t v = 1;
  for (int k = 0; k < L; ++k) {
    rp->perm_in[k] = int(v);
    v = v * g % p;
  }
  // Since g^L = 1, g^-q equals g^(L-q), and the inverse order is perm_in read backwards after its
  // first entry. For p = 7, g = 3: perm_in is 1 3 2 6 4 5 and perm_out is 1 5 4 6 2 3.
  rp->perm_out[0] = 1;
  for (int q = 1; q < L; ++q) rp->perm_out[q] = rp->perm_in[L - q];
  rp->sched = factorize_cpu(L);
  // Kernel b[q] = exp(i*sigma*2*pi*perm_out[q]/p) and its forward spectrum.
  const double s2pi = inverse ? 6.283185307179586 : -6.283185307179586;
  const double inv_p = 1.0 / p, inv_L = 1.0 / L;
  std::vector<double> b_re(L), b_im(L);
  for (int q = 0; q < L; ++q) {
    const double th = rp->perm_out[q] * s2pi * inv_p;
    b_re[q] = std::cos(th);
    b_im[q] = std::sin(th);
  }
  rp->bhat_re.resize(L);
  rp->bhat_im.resize(L);
  // A direct O(L^2) sum in double, rounded to T only when stored; the cache makes it a one-time
  // cost per plan.
  for (int u = 0; u < L; ++u) {
    double sr = 0, si = 0;
    for (int m = 0; m < L; ++m) {
      // Reducing m*u mod L first keeps the angle within one turn, where the cosine and sine lose
      // no accuracy to a large argument.
      const double th = double((int64_t(m) * u) % L) * -6.283185307179586 * inv_L;
      const double c = std::cos(th), s = std::sin(th);
      sr = std::fma(-b_im[m], s, std::fma(b_re[m], c, sr));
      si = std::fma(b_im[m], c, std::fma(b_re[m], s, si));
    }
    rp->bhat_re[u] = T(sr);
    rp->bhat_im[u] = T(si);
  }
  return rp;
}

}  // namespace

template <class T>
const RaderPlan<T>& rader_plan(int p, bool inverse) {
  static OnceCache<int64_t, RaderPlan<T>> cache;
  // The direction is the low bit of the key, so p = 17 uses 34 forward and 35 inverse.
  return cache.get(2 * int64_t(p) + (inverse ? 1 : 0),
                   [=] { return build_rader_plan<T>(p, inverse); });
}
template const RaderPlan<double>& rader_plan<double>(int, bool);
template const RaderPlan<float>& rader_plan<float>(int, bool);

// Output 0 is the plain sum of the inputs. Output g^-q is x[0] plus the sum over k of x[g^k] *
// b[q-k], a cyclic convolution taken as a product of spectra. n_tw must be a multiple of r*Ls.
template <class T, int V>
void tpass_rader(const T* ar, const T* ai, T* br, T* bi, int n, int r, int Ls,
                 const std::complex<double>* twn, int n_tw, bool inverse,
                 const RaderPlan<T>& rp, std::vector<T>& scratch) {
  using W = simd::lanes_of<T, V>;
  using simd::fma;
  using simd::fnma;
  const int Nt = n / r;
  if (Nt == 0) return;
  const int rLs = r * Ls;
  const int64_t stride = n_tw / rLs;
  const int L = rp.L;
  const std::complex<double>* twL = twiddle_cache(L).data();
  // The inner transforms get their own prime scratch so that an 11 or 13
  // pass inside them leaves this pass's buffers alone.
  thread_local std::vector<T> inner;
  // Two planes of r elements and four of L. The pointers are taken after the resize, which may
  // move the buffer.
  scratch.resize(2 * size_t(V) * (size_t(r) + 2 * size_t(L)));
  const size_t E = V;  // values per element
  T* gr = scratch.data();
  T* gi = gr + r * E;
  T* c0r = gi + r * E;
  T* c0i = c0r + L * E;
  T* c1r = c0i + L * E;
  T* c1i = c1r + L * E;
  const W invL = W::bcast(T(1.0 / L));
  for (int64_t tt = 0; tt < Nt; ++tt) {
    const int ii = int(tt % Ls);
    const int64_t jj = tt / Ls;
    const int64_t o = jj * rLs + ii;
    W s0r = W::zero(), s0i = W::zero();
    for (int a = 0; a < r; ++a) {
      W xr = W::load(ar + (tt + int64_t(a) * Nt) * V);
      W xi = W::load(ai + (tt + int64_t(a) * Nt) * V);
      // These twiddles are 1 when a or ii is 0. Otherwise a*ii*stride stays below r*Ls*stride,
      // hence below n_tw, and needs no reduction.
      if (a > 0 && ii > 0) {
        const std::complex<double> w = twn[int64_t(a) * ii * stride];
        tile::cmul(xr, xi, W::bcast(T(w.real())), W::bcast(inverse ? T(-w.imag()) : T(w.imag())));
      }
      xr.store(gr + a * E);
      xi.store(gi + a * E);
      s0r = s0r + xr;
      s0i = s0i + xi;
    }
    // Input 0 is no power of g, so it stays out of the convolution and is added at the end.
    for (int q = 0; q < L; ++q) {
      W::load(gr + size_t(rp.perm_in[q]) * E).store(c0r + q * E);
      W::load(gi + size_t(rp.perm_in[q]) * E).store(c0i + q * E);
    }
    // Forward even when inverse is set: the direction lives in the kernel spectrum. The return
    // value tells which pair holds the result; the other pair is free to take the product.
    const int cur = tile_fft<T, V>(c0r, c0i, c1r, c1i, L, rp.sched, twL, false, inner);
    T* Cr = cur ? c1r : c0r;
    T* Ci = cur ? c1i : c0i;
    T* Fr = cur ? c0r : c1r;
    T* Fi = cur ? c0i : c1i;
    for (int q = 0; q < L; ++q) {
      const W xr = W::load(Cr + q * E), xi = W::load(Ci + q * E);
      const W hr = W::bcast(rp.bhat_re[q]), hi = W::bcast(rp.bhat_im[q]);
      fnma(xi, hi, xr * hr).store(Fr + q * E);
      fma(xr, hi, xi * hr).store(Fi + q * E);
    }
    const int cur2 = tile_fft<T, V>(Fr, Fi, Cr, Ci, L, rp.sched, twL, true, inner);
    const T* Dr = cur2 ? Cr : Fr;
    const T* Di = cur2 ? Ci : Fi;
    s0r.store(br + o * V);
    s0i.store(bi + o * V);
    const W g0r = W::load(gr), g0i = W::load(gi);
    // Neither inner transform scales, so 1/L is applied here, in the same step that adds x[0].
    // With p = 7 and Ls = 1, q = 1 lands on output 5 of the butterfly.
    for (int q = 0; q < L; ++q) {
      const int64_t d = o + int64_t(rp.perm_out[q]) * Ls;
      fma(invL, W::load(Dr + q * E), g0r).store(br + d * V);
      fma(invL, W::load(Di + q * E), g0i).store(bi + d * V);
    }
  }
}

#define ORVANE_RADER_PASS(unused, T, V)                                                  \
  template void tpass_rader<T, V>(const T*, const T*, T*, T*, int, int, int,               \
                                  const std::complex<double>*, int, bool, const RaderPlan<T>&, \
                                  std::vector<T>&);
ORVANE_TILE_LANES(ORVANE_RADER_PASS, _)
#undef ORVANE_RADER_PASS

}  // namespace orvane::cpu_engine
