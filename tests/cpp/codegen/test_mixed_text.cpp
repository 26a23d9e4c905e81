// What the FFT driver relies on of the shared-memory mixed-radix kernel: its
// name, parameter order, launch bounds, the shared bytes it indexes and its
// route keys; and the choices inside the text that guard memory safety (no
// 16-byte access through a pointer not known to be 16-byte aligned, the Rader
// region read only from a table of exactly P - 1 entries). Whether the texts
// compute the right thing is checked by running them on the CUDA stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/rader_coop.h"
#include "codegen/fft/stockham.h"
#include "codegen/radix.h"

using namespace orvane::codegen;

namespace {

const CudaBackend cuda;

TEST(MixedKernelText, NameParametersAndLaunchBounds) {
  const std::string s = emit_mixed_fft(1200, factorize(1200), Dtype::F64, 150, cuda, false, 1, Dtype::F64);
  EXPECT_NE(s.find("extern \"C\" __global__ void __launch_bounds__(150) orvane_fft(const iot* __restrict__ x, "
                   "iot* __restrict__ out, const cplx* __restrict__ tw, int nrows) {"),
            std::string::npos);
  const std::string ip = emit_mixed_fft(64, factorize(64), Dtype::F32, 16, cuda, true, 4, Dtype::F16, 16, true);
  EXPECT_NE(ip.find("__launch_bounds__(64) orvane_fft(const iot* x, iot* out, const cplx* __restrict__ tw, int nrows)"),
            std::string::npos);
  EXPECT_NE(ip.find("typedef __half2 iot;"), std::string::npos);
  EXPECT_NE(ip.find("#define INVSC ((float)(1.0 / 64))"), std::string::npos);
}

struct Smem {
  int n;
  Dtype dt;
  int rpb;
  long long bytes;
};

// Data, then the Rader scratch B*(P+1) of the schedule's prime above 13.
TEST(MixedKernelText, SharedBytesOfWorkedLengths) {
  if (use_mixed_bank_pad() || rader_pad_on()) GTEST_SKIP() << "unpadded layout only";
  const Smem cases[] = {
      {1200, Dtype::F64, 1, 1200 * 16},          {64, Dtype::F32, 4, 4 * 64 * 8},
      {272, Dtype::F64, 1, (272 + 16 * 18) * 16}, {8704, Dtype::F32, 1, (8704 + 512 * 18) * 8},
      {17, Dtype::F32, 2, 2 * (17 + 18) * 8},     {289, Dtype::F32, 1, 289 * 8},
  };
  for (const Smem& c : cases) {
    EXPECT_EQ(mixed_fft_shared_bytes(c.n, c.dt, c.rpb), c.bytes) << c.n;
    EXPECT_TRUE(mixed_fft_fits(c.n, c.dt, c.rpb, c.bytes));
    EXPECT_FALSE(mixed_fft_fits(c.n, c.dt, c.rpb, c.bytes - 1));
    const std::string s = emit_mixed_fft(c.n, factorize(c.n), c.dt, 32, cuda, false, c.rpb, c.dt);
    EXPECT_NE(s.find("cplx* bufA = shbuf + (threadIdx.x / TPF) * " + std::to_string(c.bytes / c.rpb / cbytes_of(c.dt)) +
                     ";"),
              std::string::npos)
        << c.n;
  }
}

TEST(MixedKernelText, RouteKeys) {
  if (use_mixed_bank_pad()) GTEST_SKIP() << "keys without the padding mark";
  unsetenv("ORVANE_RADER_DIRECT");
  EXPECT_EQ(mixed_fft_key(1200, Dtype::F64, Dtype::F64, false, 150, 1, 16, false), "cfft_1200_2_2_f_150x1_a16");
  EXPECT_EQ(mixed_fft_key(100, Dtype::F32, Dtype::F16, true, 16, 1, 4, true), "cfft_100_1_0_i_16x1_a4_ip");
  // An I/O type other than F16 is the compute type; alignments that give one
  // text share one key.
  EXPECT_EQ(mixed_fft_key(12, Dtype::F32, Dtype::F64, false, 16, 1, 64, false), "cfft_12_1_1_f_16x1_a16");
  EXPECT_EQ(mixed_fft_key(12, Dtype::F32, Dtype::F32, false, 16, 1, 2, false), "cfft_12_1_1_f_16x1_a4");
  // The direct prime pass is chosen at every generation: it is in the key.
  setenv("ORVANE_RADER_DIRECT", "0", 1);
  EXPECT_EQ(mixed_fft_key(272, Dtype::F32, Dtype::F32, false, 34, 1, 16, false), "cfft_272_1_1_f_34x1_a16_rd");
  EXPECT_EQ(mixed_fft_key(256, Dtype::F32, Dtype::F32, false, 32, 2, 16, false), "cfft_256_1_1_f_32x2_a16");
  unsetenv("ORVANE_RADER_DIRECT");
}

TEST(MixedKernelText, AlignmentClassesAndPointerAlignment) {
  EXPECT_EQ(pointer_align(0x1000, 0x2000), 16);
  EXPECT_EQ(pointer_align(0x1008, 0x2000), 8);
  EXPECT_EQ(pointer_align(0x1000, 0x2004), 4);
  EXPECT_EQ(pointer_align(0x1002, 0x2000), 2);
  EXPECT_EQ(pointer_align(0x1001, 0x2000), 1);
  EXPECT_EQ(mixed_align_class(8, Dtype::F32, Dtype::F32), 8);
  EXPECT_EQ(mixed_align_class(8, Dtype::F64, Dtype::F64), 8);  // below one double complex: by component
  EXPECT_EQ(mixed_align_class(4, Dtype::F64, Dtype::F16), 4);
  EXPECT_EQ(mixed_align_class(1, Dtype::F32, Dtype::F16), 2);
  EXPECT_EQ(mixed_align_class(32, Dtype::F64, Dtype::F64), 16);
}

// No 16-byte access unless both pointers are 16-byte aligned, for every
// compute and I/O type and direction; element accesses only when the element
// size divides the alignment.
TEST(MixedKernelText, WideAccessesOnlyThroughAlignedPointers) {
  for (Dtype dt : {Dtype::F32, Dtype::F64})
    for (Dtype io : {Dtype::F16, dt})
      for (bool inv : {false, true})
        for (int align : {1, 2, 4, 8, 16}) {
          const std::string s = emit_mixed_fft(96, factorize(96), dt, 16, cuda, inv, 1, io, align);
          const bool wide = s.find("float4") != std::string::npos || s.find("cp.async") != std::string::npos;
          if (align < 16) {
            EXPECT_FALSE(wide) << align;
          } else if (!(dt == Dtype::F64 && io == dt && inv)) {
            EXPECT_TRUE(wide) << align;
          }
          const bool elem = s.find("iot v = xb[") != std::string::npos || s.find("= xb[i]") != std::string::npos;
          if (align < cbytes_of(mixed_io_type(dt, io))) {
            EXPECT_FALSE(elem) << align;
          }
        }
}

// A row stride of an odd number of float complex would misalign every other
// row's 16-byte copies: then the register path is written.
TEST(MixedKernelText, AsyncCopiesOnlyToAlignedSharedRows) {
  const bool pad = use_mixed_bank_pad();
  for (int n : {12, 34, 272})
    for (int rpb : {1, 2}) {
      const std::string s = emit_mixed_fft(n, factorize(n), Dtype::F32, 16, cuda, false, rpb, Dtype::F32);
      const int stride = mixed_row_layout(n).stride;
      const bool aligned = !pad && (rpb == 1 || stride % 2 == 0);
      EXPECT_EQ(s.find("cp.async") != std::string::npos, aligned) << n << " " << rpb;
    }
}

// The Rader region is recognised by its exact length only. A main table whose
// size P - 1 divides must not be read as permutations and kernel spectrum.
TEST(CoopRaderText, TableVariantOnlyWithTheExactRegion) {
  {
    Builder b(Dtype::F64, cuda);
    b.set_lut_table(272, "tw");
    emit_coop_rader(b, "buf", 272, 17, 16, 34);
    const std::string s = b.str();
    EXPECT_EQ(s.find("[32 + rk - 1]"), std::string::npos);
    EXPECT_EQ(s.find("tw[16 +"), std::string::npos);
    EXPECT_NE(s.find("cmk((double)"), std::string::npos);  // kernel spectrum as constants
  }
  {
    Builder b(Dtype::F64, cuda);
    b.set_lut_table(272, "tw");
    b.set_lut_table(16, "(tw + 272)");
    emit_coop_rader(b, "buf", 272, 17, 16, 34);
    const std::string s = b.str();
    EXPECT_NE(s.find("int pi = (int)((tw + 272)[32 + rk - 1].x);"), std::string::npos);
    EXPECT_NE(s.find("cplx bh = (tw + 272)[16 + "), std::string::npos);
  }
}

// Every per-group step covers all groups, also with more groups than threads.
TEST(CoopRaderText, GroupLoopsCoverMoreGroupsThanThreads) {
  for (bool table : {false, true}) {
    Builder b(table ? Dtype::F64 : Dtype::F32, cuda);
    if (table) {
      b.set_lut_table(8704, "tw");
      b.set_lut_table(16, "(tw + 8704)");
    }
    emit_coop_rader(b, "buf", 8704, 17, 512, 256);
    const std::string s = b.str();
    EXPECT_EQ(s.find("if (tid < 512)"), std::string::npos);
    EXPECT_NE(s.find("for (int t = tid; t < 512; t += TPF) {"), std::string::npos);
  }
}

TEST(StockhamText, SchedulesAndStages) {
  unsetenv("ORVANE_RADER_DIRECT");
  {
    Builder b(Dtype::F32, cuda);
    EXPECT_EQ(emit_stockham_passes(b, "sh", 1, {}, 4, false), "sh");
    EXPECT_EQ(b.str(), "");
  }
  {
    Builder b(Dtype::F32, cuda);
    emit_stockham_passes(b, "sh", 1024, {16, 8, 8}, 64, false);
    const std::string s = b.str();
    EXPECT_NE(s.find("in-place radix-16 (Ls=1)"), std::string::npos);
    EXPECT_NE(s.find("in-place radix-8 (Ls=16)"), std::string::npos);
    EXPECT_NE(s.find("in-place radix-8 (Ls=128)"), std::string::npos);
  }
  {
    Builder b(Dtype::F32, cuda);
    // A leftover product of primes above 13: one in-place pass per prime
    // (forward); the inverse keeps the one composite pass and its 1/r.
    emit_stockham_passes(b, "sh", 289, {289}, 36, false);
    EXPECT_NE(b.str().find("in-place radix-17 (Ls=1)"), std::string::npos);
    EXPECT_NE(b.str().find("in-place radix-17 (Ls=17)"), std::string::npos);
    EXPECT_EQ(b.str().find("cooperative"), std::string::npos);
    Builder c(Dtype::F32, cuda);
    emit_stockham_passes(c, "sh", 25, {25}, 4, false);
    EXPECT_NE(c.str().find("in-place radix-5 (Ls=5)"), std::string::npos);
  }
  {
    Builder b(Dtype::F32, cuda);
    setenv("ORVANE_RADER_DIRECT", "", 1);  // set, even empty: the direct pass
    emit_stockham_passes(b, "sh", 272, {16, 17}, 34, false);
    unsetenv("ORVANE_RADER_DIRECT");
    EXPECT_NE(b.str().find("cooperative direct radix-17 prime (Ls=16)"), std::string::npos);
  }
  {
    // One radix-2 stage: F32, no tables, M = 8, Ls = 2, tpf 4.
    Builder b(Dtype::F32, cuda);
    emit_inplace_stage(b, "sh", 8, 2, 2, 4, "t", false);
    const std::string s = b.str();
    EXPECT_NE(s.find("  int t0 = tid + 0;\n  int ii1 = 0, jj2 = 0;\n  cplx g3;\n  cplx g4;\n  if (t0 < 4) {\n"
                     "  ii1 = t0 % 2; jj2 = t0 / 2;\n  g3 = sh[SHP(t0 + 0)];\n  g4 = sh[SHP(t0 + 4)];\n  }\n"),
              std::string::npos);
    EXPECT_NE(s.find("  cplx v9 = cmul(v8, g4);\n"), std::string::npos);
    EXPECT_NE(s.find("  sh[SHP(jj2*4 + 0 + ii1)] = "), std::string::npos);
    EXPECT_NE(s.find("  sh[SHP(jj2*4 + 2 + ii1)] = "), std::string::npos);
    int barriers = 0;
    for (size_t p = s.find("__syncthreads();"); p != std::string::npos; p = s.find("__syncthreads();", p + 1)) ++barriers;
    EXPECT_EQ(barriers, 2);
  }
}

}  // namespace
