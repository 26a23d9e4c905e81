// The register DFTs alone, compiled: a test kernel runs one radix per block;
// each text passes the compile gate and runs on the CUDA stand-in against a
// long-double direct DFT. Composite inverses carry 1/r, prime ones (and
// r = 2) none. Every radix 1..32 in float and double (1..16 in half), both
// directions, then the larger forms (composites, Rader with nested Rader,
// the symmetric form) from a sample; the arithmetic of every radix up to 128 and every prime up
// to 211 is checked on the text itself (codegen test_radix_dft), since the
// big straight-line forms cost NVRTC minutes per architecture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/preamble.h"
#include "nvrtc_gate.h"
#include "reg_fixtures.h"
#include "sim_run.h"

using namespace orvane::codegen;
using namespace reg_fixtures;

namespace {

struct Batch {
  const char* name;
  Dtype dt;
  bool inverse;
  std::vector<int> radices;
};

std::vector<int> span(int lo, int hi) {
  std::vector<int> v;
  for (int r = lo; r <= hi; ++r) v.push_back(r);
  return v;
}

void PrintTo(const Batch& c, std::ostream* os) { *os << c.name; }

// One device function per radix: loads r values, runs the emitted DFT,
// stores the r results; block k runs radix k of the list.
std::string batch_source(const Batch& c, const Backend& be) {
  std::string src = be.headers(c.dt) + emit_cplx_helpers(be, c.dt);
  for (size_t k = 0; k < c.radices.size(); ++k) {
    const int r = c.radices[k];
    Builder b(c.dt, be);
    std::vector<std::string> in;
    for (int a = 0; a < r; ++a) in.push_back("x[" + std::to_string(a) + "]");
    const std::vector<std::string> out = emit_radix_dft(b, in, r, c.inverse);
    for (int a = 0; a < r; ++a) b.f("y[$] = $;", a, out[a]);
    src += "__device__ __noinline__ void dft" + std::to_string(k) +
           "(const cplx* __restrict__ x, cplx* __restrict__ y) {\n" + b.str() + "}\n";
  }
  src += be.kernel_prefix() + be.launch_bounds(1) + " orvane_regtest(" + be.in_ptr("cplx") + " x, " +
         be.out_ptr("cplx") + " y) {\n  switch (blockIdx.x) {\n";
  int off = 0;
  for (size_t k = 0; k < c.radices.size(); ++k) {
    src += "  case " + std::to_string(k) + ": dft" + std::to_string(k) + "(x + " + std::to_string(off) +
           ", y + " + std::to_string(off) + "); break;\n";
    off += c.radices[k];
  }
  return src + "  }\n}\n";
}

double tolerance(Dtype dt, int r) {
  const double lg = std::max(1.0, std::log2(static_cast<double>(r)));
  return dt == Dtype::F64 ? 1e-14 * lg : dt == Dtype::F32 ? 1e-6 * lg : 3e-3 * lg;
}

class RegDft : public test_kernels::OnDevice, public ::testing::WithParamInterface<Batch> {};

TEST_P(RegDft, MatchesDirectDft) {
  const Batch& c = GetParam();
  const CudaBackend be;
  const std::string src = batch_source(c, be);
  ASSERT_EQ(orvane::testing::nvrtc_gate(src), "");
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch(), &mod, "orvane_regtest");
  ASSERT_NE(f, nullptr);
  int total = 0;
  for (int r : c.radices) total += r;
  const std::vector<std::complex<double>> x = rounded(signal(total, total), c.dt);
  test_kernels::DevMem dx(pack(x, c.dt));
  test_kernels::DevMem dy(std::vector<unsigned char>(total * bytes_per(c.dt), 0xff));
  void* args[] = {&dx.p, &dy.p};
  ASSERT_EQ(cuLaunchKernel(f, static_cast<unsigned>(c.radices.size()), 1, 1, 1, 1, 1, 0, nullptr, args, nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<std::complex<double>> y = unpack(dy.get(), c.dt);
  cuModuleUnload(mod);
  int off = 0;
  for (int r : c.radices) {
    const long double scale = c.inverse && !is_prime(r) ? 1.0L / r : 1.0L;
    const std::vector<cld> want = direct_dft(&x[off], r, c.inverse ? 1 : -1, scale);
    EXPECT_LE(rel_err(&y[off], want), tolerance(c.dt, r)) << "radix " << r;
    off += r;
  }
}

// Half precision compiles about ten times slower, so it covers the radices
// its kernels use (up to 16); the larger forms run in double.
std::vector<Batch> batches() {
  std::vector<Batch> v;
  const std::vector<int> large = {36, 47, 100, 121};
  for (bool inv : {false, true}) {
    v.push_back({"r1to16", Dtype::F16, inv, span(1, 16)});
    v.push_back({"r1to32", Dtype::F32, inv, span(1, 32)});
    v.push_back({"r1to32", Dtype::F64, inv, span(1, 32)});
    v.push_back({"large", Dtype::F64, inv, large});
  }
  return v;
}

std::string batch_name(const ::testing::TestParamInfo<Batch>& i) {
  const Batch& c = i.param;
  return std::string(c.name) + (c.dt == Dtype::F16 ? "_f16" : c.dt == Dtype::F32 ? "_f32" : "_f64") +
         (c.inverse ? "_inv" : "_fwd");
}

INSTANTIATE_TEST_SUITE_P(Radices, RegDft, ::testing::ValuesIn(batches()), batch_name);

}  // namespace
