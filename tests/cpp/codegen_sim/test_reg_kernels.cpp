// The register-resident FFT kernels: the general register kernel over its
// exchange paths (planar, half planes, pair16, complex, windowed) and the
// EPT/EPT3 kernels, each text through the compile gate and run on the CUDA
// stand-in against a long-double direct DFT, forward and inverse, in place
// and out of place, with a ragged last block (rows beyond nrows must not be
// stored). Run twice by ctest: as is, and with the once-read switches that
// change these texts (half planes, radix modules, bank padding).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/radix.h"
#include "dsp/twiddles.h"
#include "nvrtc_gate.h"
#include "reg_fixtures.h"
#include "sim_run.h"

using namespace orvane::codegen;
using namespace reg_fixtures;

namespace {

enum class Kind { Regs, Ept, Ept3 };

struct Case {
  const char* name;
  Kind kind;
  int N;
  std::vector<int> radices;  // Regs; {E} for EPT/EPT3
  Dtype dt, io;
  bool inverse;
  int rpb, W, ept;
  bool split, pair16, inplace;
  int rows;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Launch {
  std::string src;
  int block, grid;
  long long smem;
};

Launch make(const Case& c, const Backend& be) {
  Launch l;
  if (c.kind == Kind::Regs) {
    const RegFftShape s = reg_fft_shape(c.N, c.dt, c.inverse, c.rpb, c.W, c.io, c.ept, c.split, c.pair16);
    l.src = emit_fft_regs(c.N, c.radices, c.dt, be, c.inverse, c.rpb, c.W, c.io, c.ept, c.split, c.pair16, c.inplace);
    const int batches = (c.rows + s.rows_per_batch - 1) / s.rows_per_batch;
    l.block = s.block;
    l.grid = (batches + c.rpb - 1) / c.rpb;
    l.smem = s.shared_bytes;
  } else {
    const bool three = c.kind == Kind::Ept3;
    const int E = c.radices[0];
    l.src = three ? emit_fft_ept3(c.N, E, c.dt, be, c.inverse, c.rpb, c.io, c.inplace)
                  : emit_fft_ept(c.N, E, c.dt, be, c.inverse, c.rpb, c.io, c.inplace);
    l.block = ept_block(E, c.rpb, three);
    l.grid = (c.rows + c.rpb - 1) / c.rpb;
    l.smem = ept_shared_bytes(E, c.rpb, c.dt, three);
  }
  return l;
}

double tolerance(const Case& c) {
  const double lg = std::max(1.0, std::log2(static_cast<double>(c.N)));
  if (c.dt == Dtype::F16) return 4e-3 * lg;
  if (c.io == Dtype::F16) return 2e-3;  // one half rounding on store
  return c.dt == Dtype::F64 ? 1e-13 * lg : 3e-6 * lg;
}

class RegKernels : public test_kernels::OnDevice, public ::testing::WithParamInterface<Case> {};

TEST_P(RegKernels, MatchesDirectDft) {
  const Case& c = GetParam();
  const CudaBackend be;
  const Launch l = make(c, be);
  ASSERT_EQ(orvane::testing::nvrtc_gate(l.src), "");
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(l.src, arch(), &mod, "orvane_fft");
  ASSERT_NE(f, nullptr);
  if (l.smem > 48 * 1024) {
    ASSERT_EQ(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, static_cast<int>(l.smem)),
              CUDA_SUCCESS);
  }
  const Dtype io = c.io == Dtype::F16 ? Dtype::F16 : c.dt;
  const size_t total = static_cast<size_t>(c.rows) * c.N;
  const std::vector<std::complex<double>> x = rounded(signal(total, c.N + c.rows), io);
  // One row more than nrows: the guard row must come back untouched.
  std::vector<std::complex<double>> buf = x;
  buf.resize(total + c.N, {7.0, -7.0});
  test_kernels::DevMem dx(pack(buf, io));
  test_kernels::DevMem dout(pack(std::vector<std::complex<double>>(total + c.N, {7.0, -7.0}), io));
  const int P = c.kind == Kind::Regs ? rader_prime_of(c.radices) : 0;
  std::vector<std::complex<double>> tw(1);
  if (c.dt == Dtype::F64) {
    const auto t = orvane::full_twiddles<double>(c.N, P);
    tw.assign(t.begin(), t.end());
  }
  test_kernels::DevMem dtw(pack(tw, Dtype::F64));
  CUdeviceptr out = c.inplace ? dx.p : dout.p;
  int nrows = c.rows;
  void* args[] = {&dx.p, &out, &dtw.p, &nrows};
  ASSERT_EQ(cuLaunchKernel(f, l.grid, 1, 1, l.block, 1, 1, static_cast<unsigned>(l.smem), nullptr, args, nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<std::complex<double>> y = unpack(c.inplace ? dx.get() : dout.get(), io);
  cuModuleUnload(mod);
  for (int row = 0; row < c.rows; ++row) {
    const std::vector<cld> want =
        direct_dft(&x[static_cast<size_t>(row) * c.N], c.N, c.inverse ? 1 : -1, c.inverse ? 1.0L / c.N : 1.0L);
    EXPECT_LE(rel_err(&y[static_cast<size_t>(row) * c.N], want), tolerance(c)) << "row " << row;
  }
  for (int k = 0; k < c.N; ++k) ASSERT_EQ(y[total + k], std::complex<double>(7.0, -7.0)) << "guard row written";
}

const Dtype F16 = Dtype::F16, F32 = Dtype::F32, F64 = Dtype::F64;

// Register kernel: {name, Regs, N, radices, dt, io, inverse, rpb, W, ept,
// split, pair16, inplace, rows}; W = 0 means the whole row.
std::vector<Case> cases() {
  return {
      // Planar exchange, float twiddles by chained products; 2 then 3 passes.
      {"split_f32_64", Kind::Regs, 64, {8, 8}, F32, F32, false, 2, 0, 8, true, false, false, 5},
      {"split_f32_75_inv_inplace", Kind::Regs, 75, {5, 5, 3}, F32, F32, true, 2, 0, 15, true, false, true, 3},
      {"split_f64_1024_inplace", Kind::Regs, 1024, {16, 16, 4}, F64, F64, false, 1, 0, 16, true, false, true, 2},
      // The double route's shape for 4096 (512 threads, table twiddles).
      {"split_f64_4096", Kind::Regs, 4096, {8, 8, 8, 8}, F64, F64, false, 1, 0, 8, true, false, false, 2},
      // Half I/O with float or double compute (half planes under the switch
      // run).
      {"split_h64_512_inv", Kind::Regs, 512, {16, 16, 2}, F64, F16, true, 2, 0, 16, true, false, false, 3},
      {"split_h32_1024", Kind::Regs, 1024, {16, 16, 4}, F32, F16, false, 1, 0, 16, true, false, false, 2},
      {"split_h32_96_inv", Kind::Regs, 96, {4, 8, 3}, F32, F16, true, 2, 0, 24, true, false, false, 3},
      // Symmetric primes, Rader (forward DFTs in both directions) and a
      // single pass.
      {"split_f64_22_inv", Kind::Regs, 22, {2, 11}, F64, F64, true, 2, 0, 22, true, false, false, 3},
      {"split_f64_68_rader", Kind::Regs, 68, {4, 17}, F64, F64, false, 4, 0, 68, true, false, false, 5},
      {"split_f32_34_rader_inv", Kind::Regs, 34, {17, 2}, F32, F32, true, 1, 0, 34, true, false, false, 2},
      {"split_f32_16_single", Kind::Regs, 16, {16}, F32, F32, false, 3, 0, 16, true, false, false, 4},
      // Two half rows per lane: radix 7 (and, under the switch, the radix-3
      // and radix-5 modules) reach the real scaling of __half2 by __half; an
      // odd row count leaves a lone row.
      {"pair16_28", Kind::Regs, 28, {2, 2, 7}, F16, F16, false, 1, 0, 14, true, true, false, 5},
      {"pair16_15", Kind::Regs, 15, {3, 5}, F16, F16, false, 1, 0, 15, true, true, true, 4},
      // Rader's 1/16 normalisation inside a forward 17-point pair DFT.
      {"pair16_17_rader", Kind::Regs, 17, {17}, F16, F16, false, 1, 0, 17, true, true, false, 3},
      // pair16 asked for an inverse: the standard half kernel runs.
      {"pair16_inv_std", Kind::Regs, 32, {4, 8}, F16, F16, true, 2, 0, 8, true, true, false, 3},
      // Half compute, complex exchange, float rotation twiddles.
      {"cx_f16_32_inv", Kind::Regs, 32, {4, 8}, F16, F16, true, 2, 0, 8, false, false, false, 3},
      // Complex exchange through SHP, double table twiddles.
      {"cx_f64_256_inv_inplace", Kind::Regs, 256, {16, 16}, F64, F64, true, 2, 0, 16, false, false, true, 3},
      // Double with the radix-3 and radix-5 modules inside composite radices
      // (the schedules of the non-power-of-two register route).
      {"cx_f64_96", Kind::Regs, 96, {12, 4, 2}, F64, F64, false, 2, 0, 12, false, false, false, 3},
      {"split_f64_1000_inv", Kind::Regs, 1000, {10, 10, 10}, F64, F64, true, 1, 0, 10, true, false, false, 2},
      {"cx_f32_18", Kind::Regs, 18, {2, 9}, F32, F32, false, 2, 0, 18, false, false, false, 3},
      {"cx_f32_16_single_inv", Kind::Regs, 16, {16}, F32, F32, true, 2, 0, 16, false, false, false, 3},
      // Windowed exchange (W < N): four rounds; a split request is dropped.
      {"win_f32_128", Kind::Regs, 128, {8, 16}, F32, F32, false, 2, 32, 16, true, false, false, 3},
      {"win_f64_128_inv_inplace", Kind::Regs, 128, {16, 8}, F64, F64, true, 1, 64, 16, false, false, true, 2},
      {"win_h32_96", Kind::Regs, 96, {4, 8, 3}, F32, F16, false, 2, 48, 24, false, false, false, 3},
      // EPT (E threads, two passes) and EPT3 (E*E threads, three passes).
      {"ept_f32_64", Kind::Ept, 64, {8}, F32, F32, false, 4, 0, 0, false, false, false, 9},
      {"ept_f32_121_inv_inplace", Kind::Ept, 121, {11}, F32, F32, true, 2, 0, 0, false, false, true, 3},
      {"ept_f64_169_inv", Kind::Ept, 169, {13}, F64, F64, true, 2, 0, 0, false, false, false, 3},
      {"ept_f64_256_inplace", Kind::Ept, 256, {16}, F64, F64, false, 2, 0, 0, false, false, true, 3},
      {"ept_h32_64_inv", Kind::Ept, 64, {8}, F32, F16, true, 2, 0, 0, false, false, false, 3},
      {"ept3_f64_343", Kind::Ept3, 343, {7}, F64, F64, false, 1, 0, 0, false, false, false, 2},
      {"ept3_f64_1331_inv_inplace", Kind::Ept3, 1331, {11}, F64, F64, true, 1, 0, 0, false, false, true, 2},
      {"ept3_h64_343_inv", Kind::Ept3, 343, {7}, F64, F16, true, 2, 0, 0, false, false, false, 3},
  };
}

INSTANTIATE_TEST_SUITE_P(Kernels, RegKernels, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
