#include "codegen/fft/rader_regs.h"

#include "codegen/fft/radix_dft.h"
#include "dsp/twiddles.h"

namespace orvane {
namespace codegen {

// With a_p = x(g^p), X(g^-q) = x_0 + sum_p a_p W^(g^(p-q)): the cyclic
// convolution of a with h_m = W^(g^-m), done as IDFT(DFT(a) * DFT(h)).
std::vector<std::string> emit_rader(Builder& b, const std::vector<std::string>& in, int P) {
  const int L = P - 1;
  const int g = prim_root(P);
  const int ginv = static_cast<int>(pow_mod(g, P - 2, P));
  std::vector<double> br, bi;
  host_bhat(P, g, br, bi);

  Val X0{in[0], Val::Kind::Complex};
  for (int a = 1; a < P; ++a) X0 = b.cadd(X0, Val{in[a], Val::Kind::Complex});

  std::vector<std::string> a(L);
  for (int p = 0; p < L; ++p) a[p] = in[static_cast<size_t>(pow_mod(g, p, P))];
  const std::vector<std::string> A = emit_reg_fft(b, a, L, false);
  std::vector<std::string> C(L);
  for (int q = 0; q < L; ++q) C[q] = b.cmul_const(Val{A[q], Val::Kind::Complex}, br[q], bi[q]).name;
  const std::vector<std::string> c = emit_reg_fft(b, C, L, true);

  std::vector<std::string> out(P);
  out[0] = X0.name;
  for (int q = 0; q < L; ++q)
    out[static_cast<size_t>(pow_mod(ginv, q, P))] =
        b.cadd(Val{in[0], Val::Kind::Complex}, Val{c[q], Val::Kind::Complex}).name;
  return out;
}

}  // namespace codegen
}  // namespace orvane
