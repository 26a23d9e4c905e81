// Compile gate (real NVRTC, sm_75/80/90) over every text branch of the
// Bluestein and four-step kernel emitters: the three Bluestein kinds, half
// and native I/O, single and double precision, forward and inverse, the
// float4 and scalar paths of both four-step stages, and the in-place dialect.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/fft/alias_backend.h"
#include "codegen/fft/bluestein.h"
#include "codegen/fft/four_step.h"
#include "codegen/radix.h"
#include "nvrtc_gate.h"

using namespace orvane::codegen;

namespace {

const CudaBackend be;
const AliasingCudaBackend be_ip;

// Text of an emitter that builds on the shared-memory passes; skips the test
// in a tree without them.
template <typename F>
std::string staged_text(F f) {
  try {
    return f();
  } catch (const std::logic_error& e) {
    if (std::string(e.what()).find("not built into this tree") != std::string::npos) return "";
    throw;
  }
}

TEST(FftStrategyGate, BluesteinElementwiseKernels) {
  for (Dtype dt : {Dtype::F32, Dtype::F64})
    for (Dtype io : {Dtype::F16, dt})
      for (int kind : {0, 1, 2})
        for (int N : {41, 97}) {
          const int M = N == 41 ? 128 : 256;
          const std::string pre = emit_bluestein_gpre(N, M, dt, kind, be, io);
          const std::string post = emit_bluestein_gpost(N, M, dt, kind, be, io);
          EXPECT_NE(pre.find("orvane_bgpre("), std::string::npos);
          EXPECT_NE(post.find("orvane_bgpost("), std::string::npos);
          EXPECT_EQ(orvane::testing::nvrtc_gate(pre), "") << pre;
          EXPECT_EQ(orvane::testing::nvrtc_gate(post), "") << post;
        }
  for (Dtype dt : {Dtype::F32, Dtype::F64}) {
    const std::string mul = emit_bluestein_gmul(256, dt, be);
    EXPECT_EQ(orvane::testing::nvrtc_gate(mul), "") << mul;
  }
}

TEST(FftStrategyGate, OneKernelBluestein) {
  struct C {
    Dtype dt;
    int N, M, rpb;
    bool ip;
  };
  // Each precision, the smallest padded length, several rows per block, a
  // multi-pass schedule and the in-place dialect.
  const C cases[] = {{Dtype::F32, 41, 128, 2, false},
                     {Dtype::F32, 1009, 2048, 1, true},
                     {Dtype::F64, 1, 16, 1, false},
                     {Dtype::F64, 1009, 2048, 1, false}};
  for (const C& c : cases) {
    const int tpf = c.M <= 271 ? 16 : c.M / 16;
    const std::string src = staged_text([&] {
      return emit_fft_bluestein(c.N, c.M, factorize(c.M), c.dt, tpf, c.ip ? static_cast<const Backend&>(be_ip) : be,
                                c.rpb);
    });
    if (src.empty()) GTEST_SKIP() << "shared-memory passes not in this tree";
    EXPECT_NE(src.find("__launch_bounds__(" + std::to_string(tpf * c.rpb) + ") orvane_fft("), std::string::npos);
    EXPECT_EQ(src.find("__restrict__ x") == std::string::npos, c.ip);
    EXPECT_EQ(orvane::testing::nvrtc_gate(src), "") << src;
  }
}

TEST(FftStrategyGate, FourStepStages) {
  struct C {
    int N, n1, n2, T;
    Dtype dt, io;
    bool aligned;
  };
  const C cases[] = {
      {65536, 256, 256, 4, Dtype::F32, Dtype::F32, true},   // float4 path
      {65536, 256, 256, 4, Dtype::F32, Dtype::F32, false},  // misaligned rows: scalar
      {65536, 256, 256, 4, Dtype::F32, Dtype::F16, true},   // half I/O: scalar
      {65536, 256, 256, 4, Dtype::F64, Dtype::F64, true},   // double: table twiddles
      {65536, 256, 256, 4, Dtype::F64, Dtype::F16, true},
      {2 * 17, 2, 17, 1, Dtype::F32, Dtype::F32, true},  // T = 1, odd prime stage length
      {33 * 1000, 33, 1000, 2, Dtype::F32, Dtype::F32, true}};  // odd F: scalar
  for (const C& c : cases)
    for (int v = 0; v < 4; ++v) {
      const bool stage2 = v & 1, inv = v & 2;
      // Every load and store body over the whole table; the direction only
      // once per precision and path beyond the first case.
      if (&c != &cases[0] && &c != &cases[3] && v == 1) continue;
      const std::string src = staged_text([&] {
        return emit_fft_factor(c.N, c.n1, c.n2, stage2, c.T, 128, c.dt, be, inv, c.io, c.aligned);
      });
      if (src.empty()) GTEST_SKIP() << "shared-memory passes not in this tree";
      const bool vec = c.aligned && c.dt == Dtype::F32 && c.io == c.dt && c.T >= 2 && c.n1 % 2 == 0 &&
                       c.n2 % 2 == 0;
      EXPECT_EQ(src.find("float4") != std::string::npos, vec) << c.N << " " << stage2;
      EXPECT_EQ(src.find("INVSC") != std::string::npos, stage2 && inv);
      EXPECT_EQ(orvane::testing::nvrtc_gate(src), "") << src;
    }
}

}  // namespace
