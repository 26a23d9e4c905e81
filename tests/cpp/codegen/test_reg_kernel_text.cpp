// Contracts of the register FFT kernels that the FFT drivers rely on: kernel
// name, parameter order, launch bounds (with the minimum-blocks rule and its
// switch), the shared bytes the kernel indexes, the in-place signature, and
// how pair16/split/window requests are normalised. Numbers are checked by
// running the kernels on the CUDA stand-in (codegen_sim).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codegen/backend.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"

using namespace orvane::codegen;

namespace {

const CudaBackend cuda;
const Dtype F16 = Dtype::F16, F32 = Dtype::F32, F64 = Dtype::F64;

std::string signature(const std::string& src) {
  const size_t p = src.find("extern \"C\"");
  return src.substr(p, src.find('\n', src.find('\n', p) + 1) - p);
}

const std::string kParams =
    "orvane_fft(const iot* __restrict__ x, iot* __restrict__ out, const cplx* __restrict__ tw, int nrows) {\n";

TEST(RegKernelText, SignatureAndSharedDeclaration) {
  unsetenv("ORVANE_FFT_MINB");
  EXPECT_EQ(signature(emit_fft_regs(64, {8, 8}, F32, cuda, false, 2, 0, F32, 8, true, false)),
            "extern \"C\" __global__ void __launch_bounds__(16, 2) " + kParams + "  extern __shared__ float shbuf[];");
  EXPECT_EQ(signature(emit_fft_regs(64, {8, 8}, F64, cuda, true, 2, 0, F64, 8, false, false)),
            "extern \"C\" __global__ void __launch_bounds__(16) " + kParams + "  extern __shared__ cplx shbuf[];");
  EXPECT_EQ(signature(emit_fft_regs(64, {8, 8}, F32, cuda, false, 1, 0, F32, 8, false, false, true)),
            "extern \"C\" __global__ void __launch_bounds__(8) orvane_fft(const iot* x, iot* out, const cplx* "
            "__restrict__ tw, int nrows) {\n  extern __shared__ cplx shbuf[];");
  EXPECT_EQ(signature(emit_fft_ept(64, 8, F32, cuda, false, 4, F32)),
            "extern \"C\" __global__ void __launch_bounds__(32) " + kParams + "  extern __shared__ cplx shbuf[];");
  EXPECT_EQ(signature(emit_fft_ept3(343, 7, F64, cuda, true, 2, F16, true)),
            "extern \"C\" __global__ void __launch_bounds__(98) orvane_fft(const iot* x, iot* out, const cplx* "
            "__restrict__ tw, int nrows) {\n  extern __shared__ cplx shbuf[];");
  const std::string ept = emit_fft_ept(121, 11, F64, cuda, true, 2, F16);
  EXPECT_EQ(ept.find("#define SHP"), std::string::npos);
  EXPECT_NE(ept.find("typedef __half2 iot;\n#define INVSC ((double)(1.0 / 121))\n"), std::string::npos);
  EXPECT_NE(emit_fft_regs(64, {8, 8}, F32, cuda, true, 2, 0, F64, 8, true, false).find("typedef cplx iot;\n"
                                                                                      "#define INVSC ((float)(1.0 / 64))"),
            std::string::npos);
}

TEST(RegKernelText, MinimumBlocksRule) {
  unsetenv("ORVANE_FFT_MINB");
  struct Case {
    int N;
    Dtype dt, io;
    int rpb, ept;
    bool split, pair;
    int minb;
  } cases[] = {
      {64, F32, F32, 2, 8, true, false, 2},      {64, F32, F32, 2, 8, false, false, 0},
      {4096, F64, F64, 2, 16, true, false, 0},   // two blocks' planes exceed 96 KiB
      {1024, F32, F16, 1, 16, true, false, 12},  {2048, F32, F16, 1, 16, true, false, 6},
      {4096, F32, F16, 1, 16, true, false, 4},   {4096, F16, F16, 1, 16, true, true, 3},
      {4096, F16, F16, 1, 16, true, false, 8},   {512, F16, F16, 1, 16, true, false, 2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reg_fft_shape(c.N, c.dt, false, c.rpb, 0, c.io, c.ept, c.split, c.pair).minb, c.minb) << c.N;
  // Only a positive value overrides; the switch is read at every call and
  // never reaches a kernel without the planar exchange.
  const struct {
    const char* v;
    int minb;
  } env[] = {{"5", 5}, {"0", 2}, {"", 2}, {"abc", 2}, {"-3", 2}, {"99999999999", 2}, {" 7x", 7}};
  for (const auto& e : env) {
    setenv("ORVANE_FFT_MINB", e.v, 1);
    EXPECT_EQ(reg_fft_shape(64, F32, false, 2, 0, F32, 8, true, false).minb, e.minb) << e.v;
    EXPECT_EQ(reg_fft_shape(64, F32, false, 2, 0, F32, 8, false, false).minb, 0) << e.v;
  }
  setenv("ORVANE_FFT_MINB", "5", 1);
  EXPECT_NE(emit_fft_regs(64, {8, 8}, F32, cuda, false, 2, 0, F32, 8, true, false).find("__launch_bounds__(16, 5)"),
            std::string::npos);
  setenv("ORVANE_FFT_MINB", "-1", 1);
  EXPECT_NE(emit_fft_regs(64, {8, 8}, F32, cuda, false, 2, 0, F32, 8, true, false).find("__launch_bounds__(16, 2)"),
            std::string::npos);
  unsetenv("ORVANE_FFT_MINB");
}

TEST(RegKernelText, OptionNormalisationAndSharedBytes) {
  // pair16 runs only for a forward half kernel with the planar exchange.
  auto pair = [](Dtype dt, bool inv, bool split, int W) {
    return reg_fft_shape(64, dt, inv, 1, W, F16, 8, split, true).pair;
  };
  EXPECT_TRUE(pair(F16, false, true, 0));
  EXPECT_TRUE(pair(F16, false, true, 64));
  EXPECT_TRUE(pair(F16, false, true, 99));
  EXPECT_FALSE(pair(F16, true, true, 0));
  EXPECT_FALSE(pair(F32, false, true, 0));
  EXPECT_FALSE(pair(F16, false, false, 0));
  EXPECT_FALSE(pair(F16, false, true, 32));
  EXPECT_NE(emit_fft_regs(64, {8, 8}, F16, cuda, false, 1, 0, F16, 8, true, true).find("struct cplx { __half2 x, y; };"),
            std::string::npos);
  EXPECT_EQ(emit_fft_regs(64, {8, 8}, F16, cuda, true, 1, 0, F16, 8, true, true).find("struct cplx"),
            std::string::npos);

  // Shared bytes per block: planar rpb*((ept+1)*T + 32) scalars (pair16: one
  // __half2 each), complex rpb*(W + 1 + W/16) values.
  RegFftShape s = reg_fft_shape(1024, F64, false, 2, 0, F64, 16, true, false);
  EXPECT_EQ(s.T, 64);
  EXPECT_EQ(s.block, 128);
  EXPECT_EQ(s.shared_bytes, 2 * (17 * 64 + 32) * 8);
  s = reg_fft_shape(1024, F16, false, 1, 0, F16, 16, true, true);
  EXPECT_EQ(s.rows_per_batch, 2);
  EXPECT_EQ(s.shared_bytes, (17 * 64 + 32) * 4);
  s = reg_fft_shape(1024, F32, false, 2, 256, F32, 16, true, false);
  EXPECT_FALSE(s.split);
  EXPECT_EQ(s.minb, 0);
  EXPECT_EQ(s.shared_bytes, 2 * (256 + 1 + 16) * 8);
  s = reg_fft_shape(1024, F32, false, 2, -1, F32, 16, false, false);
  EXPECT_EQ(s.W, 1024);
  EXPECT_EQ(s.shared_bytes, 2 * (1024 + 1 + 64) * 8);
  EXPECT_EQ(ept_shared_bytes(16, 2, F32, false), 2 * 16 * 17 * 8);
  EXPECT_EQ(ept_shared_bytes(11, 1, F64, true), 1331 * 16);
  EXPECT_EQ(ept_block(11, 3, true), 363);
}

TEST(RegKernelText, ScheduleCheck) {
  EXPECT_TRUE(reg_fft_schedule_ok(4096, {8, 8, 8, 8}, 8, 4096));
  EXPECT_TRUE(reg_fft_schedule_ok(4096, {32, 16, 8}, 32, 0));
  EXPECT_TRUE(reg_fft_schedule_ok(96, {12, 4, 2}, 12, -5));
  EXPECT_TRUE(reg_fft_schedule_ok(128, {8, 16}, 16, 32));
  EXPECT_TRUE(reg_fft_schedule_ok(16, {16}, 16, 0));
  EXPECT_FALSE(reg_fft_schedule_ok(1024, {16, 16, 4}, 3, 0));   // ept does not divide N
  EXPECT_FALSE(reg_fft_schedule_ok(1024, {16, 16, 4}, 8, 0));   // 16 does not divide ept
  EXPECT_FALSE(reg_fft_schedule_ok(1024, {16, 16}, 16, 0));     // product below N
  EXPECT_FALSE(reg_fft_schedule_ok(1024, {}, 16, 0));
  EXPECT_FALSE(reg_fft_schedule_ok(1024, {16, 16, 4}, 16, 48));  // window does not divide N
  EXPECT_FALSE(reg_fft_schedule_ok(128, {8, 16}, 16, 4));        // window below threads per row
  EXPECT_FALSE(reg_fft_schedule_ok(64, {8, 8}, 0, 0));
  EXPECT_FALSE(reg_fft_schedule_ok(64, {8, 8}, -8, 0));
  EXPECT_FALSE(reg_fft_schedule_ok(64, {8, 8, 0}, 8, 0));
}

}  // namespace
