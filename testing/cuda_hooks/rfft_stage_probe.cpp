// Test-only module: the shared-memory real-FFT kernels with a plain direct
// DFT in place of the Stockham passes, so the loads, folds, splits, chirps
// and stores of these kernels can be run on the stand-in on their own. The
// definitions here take precedence over the library's placeholders.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/pending_stages.h"
#include "codegen/fft/rfft_bluestein.h"
#include "codegen/fft/rfft_mirror2.h"
#include "codegen/fft/rfft_shared.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;

namespace orvane {
namespace codegen {

namespace {

// B transforms of length L, element p of transform t at at(p, t): every
// output computed from all inputs in double, then stored after a barrier.
void direct_dft(Builder& b, int B, int L, int tpf, bool inverse, const std::string& at_pt) {
  const int per = (B * L + tpf - 1) / tpf;
  b.line("{");
  b.f("cplx tq_[$];", per);
  b.f("for (int q = 0; q < $; ++q) { int it = tid + q * $; if (it < $) {", per, tpf, B * L);
  b.f("int t = it % $, k = it / $; double ax = 0, ay = 0;", B, B);
  b.f("for (int p = 0; p < $; ++p) { cplx v = $; long long e = ((long long)p * k) % $;", L,
      Builder::subst(at_pt.c_str(), {"p", "t"}), L);
  b.f("double a = (double)$ * (double)e; ax += v.x * cos(a) - v.y * sin(a); ay += v.x * sin(a) + v.y * cos(a); }",
      Builder::fmt((inverse ? 2.0 : -2.0) * M_PI / L));
  b.line("tq_[q] = cmk(ax, ay); } }");
  b.barrier();
  b.f("for (int q = 0; q < $; ++q) { int it = tid + q * $; if (it < $) {", per, tpf, B * L);
  b.f("int t = it % $, k = it / $; $ = tq_[q]; } }", B, B, Builder::subst(at_pt.c_str(), {"k", "t"}));
  b.barrier();
  b.line("}");
}

}  // namespace

std::string emit_stockham_passes(Builder& b, std::string buf, int M, const std::vector<int>&, int tpf, bool inverse) {
  direct_dft(b, 1, M, tpf, inverse, buf + "[SHP($ + 0 * $)]");
  return buf;
}

void emit_batched_stockham(Builder& b, const std::string& sc, int B, int L, int tpf) {
  direct_dft(b, B, L, tpf, false, sc + "[RSP($ * " + std::to_string(B) + " + $)]");
}

}  // namespace codegen
}  // namespace orvane

PYBIND11_MODULE(_rfft_stage_probe, m) {
  static const codegen::CudaBackend be;
  m.def("emit_shared", [](int n, const std::vector<int>& sched, int dt, int tpf, int rpb, int io, bool pair,
                          bool inverse, bool async_load) {
    const Dtype d = static_cast<Dtype>(dt), i = static_cast<Dtype>(io);
    return inverse ? codegen::emit_irfft(n, sched, d, tpf, be, rpb, i, pair)
                   : codegen::emit_rfft(n, sched, d, tpf, be, rpb, i, pair, async_load);
  });
  m.def("emit_bluestein", [](int N, int M, int dt, int tpf, bool pair, bool inverse) {
    const Dtype d = static_cast<Dtype>(dt);
    return inverse ? codegen::emit_irfft_bluestein(N, M, {M}, d, tpf, be, 1, pair)
                   : codegen::emit_rfft_bluestein(N, M, {M}, d, tpf, be, 1, pair);
  });
  m.def("emit_mirror2", [](int M, int m1, int m2, int T, int tpf, int dt, int io) {
    return codegen::emit_rfft_mirror2(M, m1, m2, T, tpf, static_cast<Dtype>(dt), be, static_cast<Dtype>(io));
  });
}
