// With the virtual clock, event timings depend only on the work recorded
// between them, so autotuning decisions can be tested.
#include <cstdlib>

#include "sim_harness.h"

namespace {

const int kClockOn = setenv("CUDASIM_VIRTUAL_CLOCK", "1", 1);

float timed_launch(CUfunction f, unsigned blocks, CUdeviceptr out) {
  CUevent a, b;
  EXPECT_EQ(cuEventCreate(&a, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuEventCreate(&b, 0), CUDA_SUCCESS);
  void* args[] = {&out};
  EXPECT_EQ(cuEventRecord(a, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuLaunchKernel(f, blocks, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuEventRecord(b, nullptr), CUDA_SUCCESS);
  EXPECT_EQ(cuEventSynchronize(b), CUDA_SUCCESS);
  float ms = -1;
  EXPECT_EQ(cuEventElapsedTime(&ms, a, b), CUDA_SUCCESS);
  cuEventDestroy(a);
  cuEventDestroy(b);
  return ms;
}

TEST(VirtualClock, EventTimesAreDeterministicAndGrowWithTheWork) {
  ASSERT_EQ(kClockOn, 0);
  use_device(0);
  CUfunction f = kernel("extern \"C\" __global__ void k(float* x) { x[blockIdx.x * 256 + threadIdx.x] = 1; }", "k");
  ASSERT_TRUE(f);
  DevBuf<float> out(64 * 256);
  const float small1 = timed_launch(f, 4, out.p), small2 = timed_launch(f, 4, out.p);
  const float large = timed_launch(f, 64, out.p);
  EXPECT_EQ(small1, small2);
  EXPECT_GT(large, small1);
  // 2 us per launch and 1 ns per thread.
  EXPECT_NEAR(small1, 0.002 + 4 * 256 * 1e-6, 1e-6);
}

}  // namespace
