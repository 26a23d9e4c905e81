// Kernels around the per-sample and per-frame stages: the frames covering an
// output sample with their window-square envelope, and the one-frame-per-block
// ids with their guard. Each compiles on every gate architecture and runs on
// the CUDA stand-in against a direct host computation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/spec.h"
#include "nvrtc_gate.h"
#include "sim_run.h"

using namespace orvane::codegen;

namespace {

class StageKernels : public test_kernels::OnDevice {};

using test_kernels::bytes_of;
using test_kernels::values_of;

// Builds the text of a kernel in which one thread handles one output sample p and stores a pair:
// the summed squared window at out[2*p] and the number of covering frames at out[2*p+1]. The
// launch bound of 128 has to agree with the block size check_envelope launches with.
std::string envelope_source(const Spec& s, const Backend& be) {
  const std::string sc = be.scalar(s.dtype);
  std::string src = emit_dialect_defs(be) + be.kernel_prefix() + be.launch_bounds(128) + " orvane_env(" +
                    be.arg_ptr(false, sc, "out", 0) + ", " + be.arg_ptr(true, sc, "win", 1) + ", " +
                    be.arg_scalar("int", "NF", 2) + ", " + be.arg_scalar("int", "total", 3) + ") {\n";
  Builder b(s.dtype, be);
  b.line("I64 p = (I64)blockIdx.x * blockDim.x + threadIdx.x;");
  // The launch rounds up to whole blocks, so threads past the end must leave before any store.
  // With total = 112 one block of 128 runs and its last 16 threads return here.
  b.line("if (p >= total) return;");
  b.f("$ env=($)0;", sc, sc);
  b.line("int cnt = 0;");
  emit_t0t1(b, s);
  // The callback adds its line to the body run for a covering frame, so the count tests which
  // frames are visited separately from the window values they add.
  emit_env_sum(b, s, [&] { b.line("  cnt += 1;"); });
  b.f("out[2*p] = env; out[2*p+1] = ($)cnt;", sc);
  return src + b.str() + "}\n";
}

// T has to be the host type of s.dtype, since the buffers are packed as T while the kernel text
// takes its scalar from the spec. A failed ASSERT leaves just this helper, and the calling test
// goes on to its next spec.
template <typename T>
void check_envelope(const Spec& s, const std::string& arch) {
  const CudaBackend be;
  const std::string src = envelope_source(s, be);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch, &mod, "orvane_env");
  ASSERT_NE(f, nullptr);
  const int n = s.n_fft, nf = s.n_frames, total = (nf - 1) * s.hop + n;
  std::vector<double> w(n);
  const double pi = 3.141592653589793238;
  // Kind 0 is an arbitrary table that stays at or above 0.25, so a frame left out shows in the
  // envelope. The other kinds are periodic windows, divided by n and not n - 1.
  for (int j = 0; j < n; ++j)
    w[j] = s.win_kind == 0 ? 0.25 + std::fabs(std::cos(0.7 * j))
         : s.win_kind == 1 ? 0.5 - 0.5 * std::cos(2 * pi * j / n)
         : s.win_kind == 2 ? 0.54 - 0.46 * std::cos(2 * pi * j / n)
                           : 0.42 - 0.5 * std::cos(2 * pi * j / n) + 0.08 * std::cos(4 * pi * j / n);
  test_kernels::DevMem dwin(bytes_of(std::vector<T>(w.begin(), w.end())));
  // Bytes of 0xff read back as NaN, so a sample the kernel did not store cannot pass the
  // comparison.
  test_kernels::DevMem dout(std::vector<unsigned char>(2 * total * sizeof(T), 0xff));
  int nframes = nf, tot = total;
  void* args[] = {&dout.p, &dwin.p, &nframes, &tot};
  ASSERT_EQ(cuLaunchKernel(f, (total + 127) / 128, 1, 1, 128, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<T> got = values_of<T>(dout.get());
  cuModuleUnload(mod);
  const double tol = sizeof(T) == 8 ? 1e-13 : 2e-6;
  for (int p = 0; p < total; ++p) {
    double env = 0;
    int cnt = 0;
    for (int t = 0; t < nf; ++t)
      if (p >= t * s.hop && p < t * s.hop + n) {
        env += w[p - t * s.hop] * w[p - t * s.hop];
        ++cnt;
      }
    ASSERT_EQ(static_cast<int>(got[2 * p + 1]), cnt) << "p " << p;
    // The bound grows with the overlap n / hop, 4 for 512 over 128, and the 1 keeps it above zero
    // where the envelope itself is zero.
    ASSERT_NEAR(got[2 * p], env, tol * (1 + env) * n / s.hop) << "p " << p;
  }
}

Spec envelope_spec(Dtype dt, int n_fft, int hop, int frames, int win_kind) {
  Spec s;
  s.dtype = s.in_dtype = s.out_dtype = dt;
  s.n_fft = n_fft;
  s.hop = hop;
  s.n_frames = frames;
  s.win_kind = win_kind;
  return s;
}

TEST_F(StageKernels, FramesCoveringASampleAndTheirWindowEnvelope) {
  check_envelope<float>(envelope_spec(Dtype::F32, 512, 128, 7, 1), arch());
  check_envelope<double>(envelope_spec(Dtype::F64, 64, 24, 9, 0), arch());
  check_envelope<float>(envelope_spec(Dtype::F32, 16, 16, 4, 3), arch());
  // Samples 32 to 39 lie between frame 0 and frame 1, which starts at 40, so both the count and
  // the envelope must be 0 there.
  check_envelope<double>(envelope_spec(Dtype::F64, 32, 40, 3, 2), arch());  // gaps between frames
}

TEST_F(StageKernels, OneFramePerBlockIdsStopPastTheLastFrame) {
  const CudaBackend be;
  std::string src = emit_dialect_defs(be) + be.kernel_prefix() + be.launch_bounds(64) + " orvane_ids(" +
                    be.arg_ptr(false, "int", "out", 0) + ", " + be.arg_scalar("int", "NF", 1) + ") {\n";
  Builder b(Dtype::F32, be);
  emit_frame_ids(b);
  // The value spells out its writer: with tid below 64 and batch below 3 the decimal fields cannot
  // mix. Frame 4 of batch 2, thread 63, stores 40263 at (2*5 + 4)*64 + 63 = 959, the last of the
  // 960 elements.
  b.line("out[((I64)batch*NF + frame)*blockDim.x + tid] = frame*10000 + batch*100 + tid;");
  src += b.str() + "}\n";
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch(), &mod, "orvane_ids");
  ASSERT_NE(f, nullptr);
  const int nf = 5, batches = 3, block = 64;
  // Exactly the frames' size: a block past the last frame that wrote would fault.
  test_kernels::DevMem out(std::vector<unsigned char>(sizeof(int) * nf * batches * block, 0));
  int frames = nf;
  void* args[] = {&out.p, &frames};
  // Three extra block columns run past the last frame. Without the guard, frame 5 of batch 0 would
  // aim at the slots of frame 0 of batch 1, and the last batch would run off the buffer.
  ASSERT_EQ(cuLaunchKernel(f, nf + 3, batches, 1, block, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<int> got = values_of<int>(out.get());
  cuModuleUnload(mod);
  for (int bt = 0; bt < batches; ++bt)
    for (int fr = 0; fr < nf; ++fr)
      for (int t = 0; t < block; ++t)
        ASSERT_EQ(got[(bt * nf + fr) * block + t], fr * 10000 + bt * 100 + t);
}

}  // namespace
