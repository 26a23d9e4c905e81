// Test-only module: the register real-FFT kernels with a plain direct DFT in
// place of the register radix DFTs, so the pass engine, the exchanges and
// the split or fold can be run on the stand-in on their own. The direct DFT
// defined here takes precedence over the library's placeholder.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/fft/rfft_regs.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;

namespace orvane {
namespace codegen {

std::vector<std::string> emit_radix_dft(Builder& b, const std::vector<std::string>& in, int r, bool inverse) {
  std::vector<std::string> out;
  for (int k = 0; k < r; ++k) {
    Val acc{in[0], Val::Kind::Complex};
    for (int a = 1; a < r; ++a) {
      const Val w = b.ctw((a * k) % r, r, inverse);
      acc = b.cadd(acc, b.cmul(Val{in[a], Val::Kind::Complex}, w));
    }
    const std::string o = b.fresh("o");
    b.f("cplx $ = $;", o, acc);
    out.push_back(o);
  }
  return out;
}

}  // namespace codegen
}  // namespace orvane

PYBIND11_MODULE(_rfft_regs_probe, m) {
  static const codegen::CudaBackend be;
  m.def("emit", [](int N, const std::vector<int>& radices, int dt, int rpb, int io, int ept, bool odd, bool inverse) {
    const Dtype d = static_cast<Dtype>(dt), i = static_cast<Dtype>(io);
    return inverse ? codegen::emit_irfft_regs(N, radices, d, be, rpb, i, ept, odd)
                   : codegen::emit_rfft_regs(N, radices, d, be, rpb, i, ept, odd);
  });
}
