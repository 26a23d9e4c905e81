// Kernels written here, compiled through NVRTC and run on the stand-in.
#include <chrono>
#include <cmath>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_harness.h"

namespace {

// Compiles small CUDA kernels, runs them through the driver API and checks both their results and
// how errors are reported. A typical test turns source text into a CUfunction with kernel(), puts
// data in DevBuf arrays, launches with an array of argument addresses and reads back with get().
// Launches with bad sizes are refused by cuLaunchKernel itself, while a fault inside a kernel
// surfaces at a later synchronising call, with its text in cudasimLastFault(). Tests that
// compile() directly look at the log or load the image themselves.
class Kernels : public ::testing::Test {
 protected:
  // Selecting the device before each test keeps one that stopped early on device 1 from affecting
  // the next.
  void SetUp() override { use_device(0); }
};

// Each block copies 256 inputs to shared memory, waits, then writes them out from the far end.
// Thread 0 of block 1 reads buf[255], which thread 255 filled from in[511], so out[256] is 511.
// Without the barrier a thread could read a slot that its partner had not filled yet.
TEST_F(Kernels, BlockBarrierWithSharedMemoryReversesEachBlock) {
  const char* src = R"(
extern "C" __global__ void rev(const float* in, float* out) {
  __shared__ float buf[256];
  unsigned t = threadIdx.x, base = blockIdx.x * blockDim.x;
  buf[t] = in[base + t];
  __syncthreads();
  out[base + t] = buf[blockDim.x - 1 - t];
})";
  CUfunction f = kernel(src, "rev");
  ASSERT_TRUE(f);
  std::vector<float> h(4 * 256);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<float>(i);
  DevBuf<float> in(h), out(h.size());
  // The driver takes the address of each argument, so the entries point at the device pointers
  // held on the host, not at device memory.
  void* args[] = {&in.p, &out.p};
  CU_OK(cuLaunchKernel(f, 4, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr));
  std::vector<float> r = out.get();
  for (int b = 0; b < 4; ++b)
    for (int t = 0; t < 256; ++t) ASSERT_EQ(r[b * 256 + t], h[b * 256 + 255 - t]);
}

TEST_F(Kernels, ReverseThreadOrderExposesAMissingBarrier) {
  // Each thread reads what its left neighbour wrote, with no barrier between.
  const char* src = R"(
extern "C" __global__ void racy(float* out) {
  __shared__ float s[64];
  s[threadIdx.x] = (float)threadIdx.x;
  out[threadIdx.x] = s[(threadIdx.x + 63) % 64];
})";
  CUfunction f = kernel(src, "racy");
  ASSERT_TRUE(f);
  DevBuf<float> out(64);
  void* args[] = {&out.p};
  // Shared memory that no thread has written reads as NaN, so the number of NaN outputs is the
  // number of threads that ran ahead of their neighbour. The lambda returns a value, and gtest's
  // fatal assertions need a void function, hence EXPECT_EQ.
  auto nan_count = [&] {
    EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
    int n = 0;
    for (float v : out.get()) n += std::isnan(v);
    return n;
  };
  const char* outer = std::getenv("CUDASIM_THREAD_ORDER");
  // Copied into a string because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = outer ? outer : "";
  // The same compiled function is launched under both orders, so the setting has to take effect at
  // launch and not at compile time.
  setenv("CUDASIM_THREAD_ORDER", "forward", 1);
  const int forward = nan_count();
  setenv("CUDASIM_THREAD_ORDER", "reverse", 1);
  const int reversed = nan_count();
  if (outer) setenv("CUDASIM_THREAD_ORDER", saved.c_str(), 1);
  else unsetenv("CUDASIM_THREAD_ORDER");
  EXPECT_EQ(forward, 1);  // only thread 0 reads ahead of the writer
  // In reverse, thread 63 runs first and reads s[62] before it is written, and so on down to
  // thread 1. Thread 0 runs last and finds s[63] filled.
  EXPECT_EQ(reversed, 63);
}

TEST_F(Kernels, DivergentBarrierIsReportedAtTheNextSynchronisation) {
  // The two branches wait at different barriers, on different lines or on one.
  const char* sources[] = {R"(
extern "C" __global__ void div(float* out) {
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    __syncthreads();
  }
  out[threadIdx.x] = 1.0f;
})",
                           R"(
extern "C" __global__ void div(float* out) {
  if (threadIdx.x < 16) { __syncthreads(); } else { __syncthreads(); }
  out[threadIdx.x] = 1.0f;
})"};
  // The second source has both barriers on one line, so a line number alone is not enough to tell
  // them apart.
  for (const char* src : sources) {
    CUfunction f = kernel(src, "div");
    ASSERT_TRUE(f);
    DevBuf<float> out(64);
    void* args[] = {&out.p};
    // The launch still returns success: the divergence is a fault of the running kernel, and the
    // next synchronisation carries it.
    CU_OK(cuLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
    EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED) << src;
    EXPECT_NE(std::string(cudasimLastFault()).find("different barriers"), std::string::npos)
        << cudasimLastFault();
    EXPECT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);  // reported once
  }
}

TEST_F(Kernels, BarrierCountsOnlyLiveThreads) {
  // Threads that returned early do not hold the barrier back.
  const char* src = R"(
extern "C" __global__ void early(int* out) {
  if (threadIdx.x >= 40) return;
  int n = __syncthreads_count(threadIdx.x % 2);
  out[threadIdx.x] = n;
})";
  CUfunction f = kernel(src, "early");
  ASSERT_TRUE(f);
  DevBuf<int> out(64);
  CU_OK(cuMemsetD32(out.p, 0, 64));
  void* args[] = {&out.p};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
  std::vector<int> r = out.get();
  // Threads 0 to 39 reach the barrier, and the 20 odd ones among them pass a non-zero predicate,
  // so each gets 20. Threads 40 to 63 return before the store, so their slots keep the zeros from
  // cuMemsetD32.
  for (int t = 0; t < 64; ++t) ASSERT_EQ(r[t], t < 40 ? 20 : 0) << t;
}

// The 64 threads form two warps of 32, so the expected values also show that a shuffle stays
// inside its own warp. Inputs are 100 plus the index, which makes a value taken from the wrong
// lane visible. The payloads cover float, double, int and half.
TEST_F(Kernels, WarpShufflesMatchTheirDefinitions) {
  const char* src = R"(
#include <cuda_fp16.h>
extern "C" __global__ void shf(const float* in, float* o, double* od, int* oi, __half* oh) {
  unsigned t = threadIdx.x;
  float v = in[t];
  o[0 * 64 + t] = __shfl_xor_sync(0xffffffffu, v, 5);
  o[1 * 64 + t] = __shfl_sync(0xffffffffu, v, 3);
  o[2 * 64 + t] = __shfl_up_sync(0xffffffffu, v, 2);
  o[3 * 64 + t] = __shfl_down_sync(0xffffffffu, v, 4, 16);
  od[t] = __shfl_xor_sync(0xffffffffu, (double)v * 0.5, 16);
  oi[t] = __shfl_sync(0xffffffffu, (int)t, t + 7, 8);
  oh[t] = __shfl_down_sync(0xffffffffu, __float2half(v), 1);
})";
  CUfunction f = kernel(src, "shf");
  ASSERT_TRUE(f);
  std::vector<float> h(64);
  for (int i = 0; i < 64; ++i) h[i] = 100.0f + i;
  DevBuf<float> in(h), o(4 * 64);
  DevBuf<double> od(64);
  DevBuf<int> oi(64);
  DevBuf<uint16_t> oh(64);
  void* args[] = {&in.p, &o.p, &od.p, &oi.p, &oh.p};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
  auto r = o.get();
  auto rd = od.get();
  auto ri = oi.get();
  auto rh = oh.get();
  for (int t = 0; t < 64; ++t) {
    // lane is the position inside the warp and w the index of the warp's first thread. Thread 37
    // has lane 5 and w 32, so the exclusive-or with 5 selects h[32].
    const int lane = t % 32, w = t - lane;
    EXPECT_EQ(r[t], h[w + (lane ^ 5)]);
    EXPECT_EQ(r[64 + t], h[w + 3]);
    // Lanes 0 and 1 have no lane two below them and get their own value back, so thread 32 must
    // not see h[30] from the other warp.
    EXPECT_EQ(r[128 + t], h[lane >= 2 ? t - 2 : t]);
    // Width 16 splits the warp into two groups that do not exchange values. Lane 11 reads lane 15,
    // but lane 12 would need lane 16 and keeps its own value.
    EXPECT_EQ(r[192 + t], h[(lane % 16) + 4 < 16 ? t + 4 : t]);
    EXPECT_EQ(rd[t], h[w + (lane ^ 16)] * 0.5);
    // With width 8 the source index wraps inside a group of eight. For t = 10 the group starts at
    // 8 and (10 + 7) & 7 is 1, so the value comes from lane 9.
    EXPECT_EQ(ri[t], w + (lane & ~7) + ((lane + 7) & 7));
    const float want = h[lane < 31 ? t + 1 : t];  // 100..163 are exact in half
    uint16_t hb = rh[t];
    // Decodes a normal half: 10 fraction bits and a 5-bit exponent with bias 15. For 100, which is
    // 1.5625 * 2^6, the fields are 576 and 21. Zeros, subnormals and infinities need no handling
    // for values between 100 and 163.
    const float got = std::ldexp(1.0f + (hb & 0x3ff) / 1024.0f, ((hb >> 10) & 0x1f) - 15);
    EXPECT_EQ(got, want);
  }
}

// A barrier may go on without threads that have returned, but a shuffle mask may not name them.
// The mask here lists all 32 lanes although lane 3 is gone, and the message must give both the
// lane and the mask.
TEST_F(Kernels, ShuffleNamingAnExitedLaneIsAFault) {
  const char* src = R"(
extern "C" __global__ void gone(float* o) {
  if (threadIdx.x == 3) return;
  o[threadIdx.x] = __shfl_xor_sync(0xffffffffu, 1.0f, 1);
})";
  CUfunction f = kernel(src, "gone");
  ASSERT_TRUE(f);
  DevBuf<float> o(32);
  void* args[] = {&o.p};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));
  EXPECT_EQ(cuStreamSynchronize(nullptr), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_NE(std::string(cudasimLastFault()).find("lane 3 named in mask 0xffffffff has exited"),
            std::string::npos)
      << cudasimLastFault();
}

TEST_F(Kernels, AtomicsAddFromManyBlocksAtOnce) {
  const char* src = R"(
extern "C" __global__ void acc(float* f, double* d, int* i) {
  atomicAdd(f, 0.5f);
  atomicAdd(d, 0.25);
  atomicAdd(i, 1);
})";
  CUfunction fn = kernel(src, "acc");
  ASSERT_TRUE(fn);
  DevBuf<float> f(1);
  DevBuf<double> d(1);
  DevBuf<int> i(1);
  CU_OK(cuMemsetD32(f.p, 0, 1));
  // A double takes two 32-bit words, and all-zero bits mean 0.0.
  CU_OK(cuMemsetD32(d.p, 0, 2));
  CU_OK(cuMemsetD32(i.p, 0, 1));
  void* args[] = {&f.p, &d.p, &i.p};
  const int blocks = 512, threads = 128;  // 65536 additions, exact in float
  CU_OK(cuLaunchKernel(fn, blocks, 1, 1, threads, 1, 1, 0, nullptr, args, nullptr));
  // The total is 65536 * 0.5 = 32768. Each partial sum is a multiple of 0.5 that float holds
  // exactly, so the order of the additions does not matter and a lost update shows up as a smaller
  // total.
  EXPECT_EQ(f.get()[0], 0.5f * blocks * threads);
  EXPECT_EQ(d.get()[0], 0.25 * blocks * threads);
  EXPECT_EQ(i.get()[0], blocks * threads);
}

// Nearest-even rounding of a float to half, written independently of the
// simulation header: through double arithmetic on the exact value.
uint16_t ref_half(float f) {
  // All NaNs map to one bit pattern, so the input's sign and payload are dropped.
  if (std::isnan(f)) return 0x7fff;
  const uint16_t sign = std::signbit(f) ? 0x8000 : 0;
  double a = std::fabs(static_cast<double>(f));
  // 65520 lies halfway between 65504, the largest finite half, and 65536, and the tie goes to
  // infinity. Returning here also keeps the exponent computed below from exceeding 15.
  if (a >= 65520.0) return sign | 0x7c00;
  int e;
  std::frexp(a, &e);  // a = m * 2^e, m in [0.5, 1)
  // frexp gives a mantissa in [0.5, 1), so e - 1 is the exponent for one in [1, 2). Clamping at
  // -14, the lowest normal exponent, gives subnormals their fixed spacing of 2^-24.
  int exp = std::max(e - 1, -14);
  double ulp = std::ldexp(1.0, exp - 10);
  // Dividing by a power of two is exact here, so this is the only rounding step. For 2049 the
  // spacing is 2, 1024.5 goes to the even 1024, and v becomes 2048.
  double q = std::nearbyint(a / ulp);  // ties to even under the default mode
  double v = q * ulp;
  // Covers zero inputs as well as tiny values that round to zero; the sign is kept, so -0.0 gives
  // 0x8000.
  if (v == 0) return sign;
  // Rounding can carry into the next power of two, so the exponent is taken again from v. 4095 is
  // 2047.5 spacings, rounds to 2048 of them and becomes 4096, which moves the exponent from 11 to
  // 12.
  std::frexp(v, &e);
  exp = e - 1;
  // A subnormal is stored as its count of 2^-24 steps, with a zero exponent field.
  if (exp < -14) return sign | static_cast<uint16_t>(std::lrint(v / std::ldexp(1.0, -24)));
  // Removes the implied leading 1 and scales to 10 fraction bits; v is already rounded, so the
  // product is whole. For 1.5 this gives 512, and with exponent field 15 the result is 0x3e00.
  const uint16_t mant = static_cast<uint16_t>(std::lrint((v / std::ldexp(1.0, exp) - 1.0) * 1024));
  return sign | static_cast<uint16_t>((exp + 15) << 10) | mant;
}

TEST_F(Kernels, HalfArithmeticRoundsOnceToNearestEven) {
  const char* src = R"(
#include <cuda_fp16.h>
extern "C" __global__ void h(const float* a, const float* b, __half* sum, __half* prod, __half2* cm, __half* conv) {
  unsigned t = threadIdx.x;
  __half x = __float2half_rn(a[t]), y = __float2half_rn(b[t]);
  sum[t] = __hadd(x, y);
  prod[t] = x * y;
  __half2 p = __floats2half2_rn(a[t], b[t]);
  __half2 q = __halves2half2(y, x);
  cm[t] = __hsub2(__hmul2(p, q), __hadd2(p, q));
  conv[t] = __float2half_rn(a[t] * 1e-5f);
})";
  CUfunction f = kernel(src, "h");
  ASSERT_TRUE(f);
  const int n = 256;
  std::vector<float> a(n), b(n);
  for (int i = 0; i < n; ++i) {
    a[i] = std::ldexp(1.0f + 0.37f * i, i % 9 - 4) * (i % 3 ? 1.f : -1.f);
    // b moves in steps of 1.5/1024 while halves in [1, 2) are 1/1024 apart, so each odd i lands on
    // a tie. At i = 1 the 1.5 spacings must round to the even 2.
    b[i] = 1.0f + i * 0.0009765625f * 1.5f;
  }
  a[0] = 65519.0f;  // just below the rounding boundary to infinity
  a[1] = 65520.0f;  // ties away to infinity
  DevBuf<float> da(a), db(b);
  DevBuf<uint16_t> sum(n), prod(n), conv(n);
  // Each __half2 is read back as one 32-bit word, with its first half in the low 16 bits.
  DevBuf<uint32_t> cm(n);
  void* args[] = {&da.p, &db.p, &sum.p, &prod.p, &cm.p, &conv.p};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, n, 1, 1, 0, nullptr, args, nullptr));
  auto rs = sum.get(), rp = prod.get(), rc = conv.get();
  auto rcm = cm.get();
  // Turns a half bit pattern into a float, which can hold each half value exactly. A zero exponent
  // field has no implied 1 and scales by 2^-14; an all-ones field is infinity or NaN.
  auto hf = [](uint16_t h) {
    if ((h & 0x7c00) == 0x7c00) return (h & 0x3ff) ? NAN : ((h & 0x8000) ? -INFINITY : INFINITY);
    const int e = (h >> 10) & 0x1f;
    const float m = (h & 0x3ff) / 1024.0f;
    const float v = e ? std::ldexp(1.0f + m, e - 15) : std::ldexp(m, -14);
    return (h & 0x8000) ? -v : v;
  };
  for (int i = 0; i < n; ++i) {
    // The inputs are rounded to half first, as in the kernel. The product of two 11-bit
    // significands fits in float's 24 bits, so x * y is still exact when ref_half rounds it.
    const float x = hf(ref_half(a[i])), y = hf(ref_half(b[i]));
    EXPECT_EQ(rs[i], ref_half(x + y)) << i;
    EXPECT_EQ(rp[i], ref_half(x * y)) << i;
    EXPECT_EQ(rc[i], ref_half(a[i] * 1e-5f)) << i;
    // The product and the sum are each rounded to half before they are subtracted, because __hmul2
    // and __hadd2 return halves. At i = 1 the input has become infinity, both terms are infinite,
    // and their difference must come out as the NaN pattern 0x7fff.
    const float px = hf(ref_half(x * y)), sx = hf(ref_half(x + y));
    const float py = hf(ref_half(y * x)), sy = hf(ref_half(y + x));
    EXPECT_EQ(rcm[i] & 0xffff, ref_half(px - sx)) << i;
    EXPECT_EQ(rcm[i] >> 16, ref_half(py - sy)) << i;
  }
  EXPECT_EQ(rc[0], ref_half(65519.0f * 1e-5f));
}

TEST_F(Kernels, DynamicSharedMemoryAbove48KNeedsTheAttribute) {
  const char* src = R"(
extern "C" __global__ void big(float* out, int n) {
  extern __shared__ float sm[];
  for (int i = threadIdx.x; i < n; i += blockDim.x) sm[i] = (float)i;
  __syncthreads();
  float s = 0;
  for (int i = threadIdx.x; i < n; i += blockDim.x) s += sm[n - 1 - i];
  out[threadIdx.x] = s;
})";
  CUfunction f = kernel(src, "big");
  ASSERT_TRUE(f);
  int optin = 0;
  CU_OK(cuDeviceGetAttribute(&optin, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, 0));
  ASSERT_EQ(optin, 101376);  // capability 8.6
  DevBuf<float> out(128);
  // 16384 floats take 65536 bytes, above the 48 KiB allowed by default and below the device's
  // opt-in limit.
  int n = 64 * 1024 / 4;
  void* args[] = {&out.p, &n};
  const unsigned bytes = n * 4;
  // 12288 floats fill exactly 49152 bytes, the boundary size, which must launch before the
  // attribute is set.
  int n48 = 49152 / 4;
  void* args48[] = {&out.p, &n48};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 128, 1, 1, 49152, nullptr, args48, nullptr));
  CU_OK(cuCtxSynchronize());
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 128, 1, 1, bytes, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, optin + 1),
            CUDA_ERROR_INVALID_VALUE);
  CU_OK(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, bytes));
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 128, 1, 1, bytes, nullptr, args, nullptr));
  CU_OK(cuCtxSynchronize());
  auto r = out.get();
  double total = 0;
  for (float v : r) total += v;
  // n - 1 - i visits each element once across the block, so the total is 0 + 1 + ... + 16383 =
  // 134209536. Each thread adds 128 whole numbers, at most about 2.1 million, which float holds
  // exactly; the grand total is summed in double because it exceeds 2^24.
  EXPECT_EQ(total, static_cast<double>(n) * (n - 1) / 2);
  // The attribute sets a ceiling for this function: four more bytes are refused even though the
  // device limit is far higher.
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 128, 1, 1, bytes + 4, nullptr, args, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST_F(Kernels, DynamicSharedMemoryIsExactlyTheLaunchSizeAndStartsAsNaN) {
  const char* src = R"(
extern __shared__ float dyn[];
extern "C" __global__ void probe(float* out, int n) {
  out[threadIdx.x] = dyn[threadIdx.x];
  if (threadIdx.x == 0) out[blockDim.x] = dyn[n];  // one past the end
})";
  CUfunction f = kernel(src, "probe");
  ASSERT_TRUE(f);
  // One slot for each of the 32 threads, plus out[blockDim.x] for the extra read by thread 0.
  DevBuf<float> out(33);
  int n = 32;
  void* args[] = {&out.p, &n};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 32 * 4, nullptr, args, nullptr));
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_NE(std::string(cudasimLastFault()).find("past the end of the block's 128-byte dynamic shared memory"),
            std::string::npos)
      << cudasimLastFault();
  n = 0;  // reads inside the buffer only: all NaN
  // args holds the address of n, so the new value is picked up here. Thread 0 now copies dyn[0]
  // into out[32], so this launch writes all 33 outputs from memory that no thread has filled.
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 36 * 4, nullptr, args, nullptr));
  CU_OK(cuCtxSynchronize());
  for (float v : out.get()) EXPECT_TRUE(std::isnan(v));
}

TEST_F(Kernels, LaunchChecks) {
  const char* src = R"(
extern "C" __global__ void __launch_bounds__(128) lb(int* out) { out[threadIdx.x] = 1; }
extern "C" __global__ void plain(int* out) { out[blockIdx.y] = 2; }
)";
  CUfunction lb = kernel(src, "lb");
  CUfunction plain = kernel(src, "plain");
  ASSERT_TRUE(lb && plain);
  int maxt = 0;
  CU_OK(cuFuncGetAttribute(&maxt, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, lb));
  EXPECT_EQ(maxt, 128);
  DevBuf<int> out(65536);
  void* args[] = {&out.p};
  // gx and gy count blocks, bx and by the threads along each side of a block. Going over the
  // kernel's own __launch_bounds__ gives LAUNCH_OUT_OF_RESOURCES, while going over a device limit
  // or asking for zero blocks gives INVALID_VALUE. In the 64 by 32 case each side is legal, but
  // the product is 2048 threads, over the limit of 1024.
  struct Case {
    CUfunction f;
    unsigned gx, gy, bx, by;
    CUresult want;
  } cases[] = {
      {lb, 1, 1, 128, 1, CUDA_SUCCESS},
      {lb, 1, 1, 129, 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES},
      {plain, 1, 1, 1024, 1, CUDA_SUCCESS},
      {plain, 1, 1, 1025, 1, CUDA_ERROR_INVALID_VALUE},
      {plain, 1, 1, 64, 32, CUDA_ERROR_INVALID_VALUE},
      {plain, 0, 1, 32, 1, CUDA_ERROR_INVALID_VALUE},
      {plain, 1, 0, 32, 1, CUDA_ERROR_INVALID_VALUE},
      {plain, 1, 65535, 1, 1, CUDA_SUCCESS},
      {plain, 1, 65536, 1, 1, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cuLaunchKernel(c.f, c.gx, c.gy, 1, c.bx, c.by, 1, 0, nullptr, args, nullptr), c.want)
        << c.gx << "x" << c.gy << " blocks of " << c.bx << "x" << c.by;
  // The refused launches must leave no fault behind, so this still succeeds.
  CU_OK(cuCtxSynchronize());
  // Shows that the launch with 65535 rows reached its last block, whose blockIdx.y is 65534.
  EXPECT_EQ(out.get()[65534], 2);
}

TEST_F(Kernels, SyntaxErrorGivesTheRealCompilerLog) {
  Compiled c = compile("extern \"C\" __global__ void bad(float* x) { x[0] = undefined_name; }");
  EXPECT_EQ(c.status, NVRTC_ERROR_COMPILATION);
  EXPECT_NE(c.log.find("test.cu"), std::string::npos) << c.log;
  EXPECT_NE(c.log.find("undefined_name"), std::string::npos) << c.log;
  // Nothing from the simulator may appear in the log of a plain source error.
  EXPECT_EQ(c.log.find("cudasim"), std::string::npos) << c.log;
}

TEST_F(Kernels, HostBuildFailureIsACompileErrorThatSaysSo) {
  // Valid CUDA the host cannot build: device assembly.
  Compiled c = compile("extern \"C\" __global__ void k(int* x) { asm volatile(\"membar.gl;\"); x[0] = 1; }");
  // The status is the same as for a source error, so only the log text tells the two cases apart.
  EXPECT_EQ(c.status, NVRTC_ERROR_COMPILATION);
  EXPECT_NE(c.log.find("host build failed"), std::string::npos) << c.log;
}

TEST_F(Kernels, ImagesAreCheckedAgainstTheDevice) {
  const char* src = "extern \"C\" __global__ void k(int* x) { x[0] = 1; }";
  Compiled c89 = compile(src, "sm_89");
  ASSERT_EQ(c89.status, NVRTC_SUCCESS);
  CUmodule m;
  EXPECT_EQ(cuModuleLoadData(&m, c89.image.data()), CUDA_ERROR_NO_BINARY_FOR_GPU);  // device is 8.6
  // The bytes begin with the ELF magic, so checking the magic alone would not reject them. The
  // literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  const char junk[64] = "\x7f" "ELF not a stand-in image";
  EXPECT_EQ(cuModuleLoadData(&m, junk), CUDA_ERROR_INVALID_IMAGE);
  Compiled c86 = compile(src, "sm_86");
  std::string damaged = c86.image;
  // Flips one bit in the middle of a copy, so the start and end of the image stay intact and the
  // contents have to be checked. The undamaged image loads below, which shows that the flipped bit
  // was the cause.
  damaged[damaged.size() / 2] ^= 0x40;
  EXPECT_EQ(cuModuleLoadData(&m, damaged.data()), CUDA_ERROR_INVALID_IMAGE);
  CU_OK(cuModuleLoadData(&m, c86.image.data()));
  CUfunction f;
  EXPECT_EQ(cuModuleGetFunction(&f, m, "missing"), CUDA_ERROR_NOT_FOUND);
  CU_OK(cuModuleGetFunction(&f, m, "k"));
  CU_OK(cuModuleUnload(m));
}

TEST_F(Kernels, TwoDevicesRunTheirOwnModulesInTheirOwnContexts) {
  // The test environment's device 1 has capability 8.9.
  const char* src = "extern \"C\" __global__ void fill(int* x, int v) { x[threadIdx.x] = v; }";
  CUfunction f0 = kernel(src, "fill", "sm_86");
  DevBuf<int> x0(32);
  // CUDA objects belong to the context that is current when they are created, so f1 and x1 below
  // are device 1's.
  use_device(1);
  CUfunction f1 = kernel(src, "fill", "sm_89");
  DevBuf<int> x1(32);
  ASSERT_TRUE(f0 && f1);
  int v1 = 11, v0 = 10;
  void* a1[] = {&x1.p, &v1};
  CU_OK(cuLaunchKernel(f1, 1, 1, 1, 32, 1, 1, 0, nullptr, a1, nullptr));
  void* a0[] = {&x0.p, &v0};
  // f0 was loaded in device 0's context and is refused while device 1 is current. The identical
  // launch succeeds once device 0 is selected again.
  EXPECT_EQ(cuLaunchKernel(f0, 1, 1, 1, 32, 1, 1, 0, nullptr, a0, nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(x1.get(), std::vector<int>(32, 11));
  use_device(0);
  CU_OK(cuLaunchKernel(f0, 1, 1, 1, 32, 1, 1, 0, nullptr, a0, nullptr));
  EXPECT_EQ(x0.get(), std::vector<int>(32, 10));
  int major = 0, minor = -1;
  ASSERT_EQ(nvrtcVersion(&major, &minor), NVRTC_SUCCESS);
  EXPECT_EQ(major, CUDA_VERSION / 1000);  // the real NVRTC's own version
}

TEST_F(Kernels, OutOfBoundsAccessIsAnIllegalAddress) {
  const char* src = R"(
extern "C" __global__ void oob(float* x, int n) { x[n + threadIdx.x] = 1.0f; })";
  CUfunction f = kernel(src, "oob");
  ASSERT_TRUE(f);
  DevBuf<float> x(1024);
  int n = 1024 + 64;  // past the end of the allocation
  void* args[] = {&x.p, &n};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));
  // The copy waits for earlier work, so it returns the pending fault without an explicit
  // synchronise call. It uses n as its target, and n is set again before the next launch.
  EXPECT_EQ(cuMemcpyDtoH(&n, x.p, 4), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_NE(std::string(cudasimLastFault()).find("past the end of the 4096-byte allocation"),
            std::string::npos)
      << cudasimLastFault();
  // The driver keeps working afterwards.
  n = 0;
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));
  CU_OK(cuCtxSynchronize());
  EXPECT_EQ(x.get()[31], 1.0f);
}

TEST_F(Kernels, FiberStackOverflowIsReported) {
  const char* src = R"(
extern "C" __global__ void deep(float* x, int n) {
  float big[256 * 1024];  // 1 MiB of locals, more than a fiber stack
  for (int i = 0; i < n; ++i) big[i] = x[i];
  x[threadIdx.x] = big[n / 2];
})";
  CUfunction f = kernel(src, "deep");
  ASSERT_TRUE(f);
  DevBuf<float> x(1024);
  // Keeps the reads of x and the used part of big within bounds, so the size of the local array is
  // the only reason to fault.
  int n = 1024;
  void* args[] = {&x.p, &n};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_NE(std::string(cudasimLastFault()).find("fiber stack overflow"), std::string::npos)
      << cudasimLastFault();
}

TEST_F(Kernels, StaticSharedMemoryIsPerBlockAndStartsAsNaN) {
  const char* src = R"(
extern "C" __global__ void s(float* out) {
  __shared__ float a[64];
  out[blockIdx.x * 64 + threadIdx.x] = a[threadIdx.x];
  a[threadIdx.x] = 5.0f;  // must not leak into the next block
})";
  CUfunction f = kernel(src, "s");
  ASSERT_TRUE(f);
  DevBuf<float> out(64 * 64);
  void* args[] = {&out.p};
  // Each thread reads and writes only its own slot, so the result does not depend on thread order.
  // A block given an earlier block's memory as it was left would output 5 instead of NaN.
  CU_OK(cuLaunchKernel(f, 64, 1, 1, 64, 1, 1, 0, nullptr, args, nullptr));
  for (float v : out.get()) ASSERT_TRUE(std::isnan(v));
}

// The source mixes real kernels with text that only looks like them: in a line comment, in a
// string, in a block comment, and in a template that is never instantiated. The real ones cover a
// forward declaration and __launch_bounds__ placed on either side of void.
TEST_F(Kernels, KernelsAreFoundAsTheDeviceCompilerFindsThem) {
  const char* src = R"(
// extern "C" __global__ void in_comment(int* x) { }
#define BLOCK 64
__constant__ char text[] = "__global__ void in_string(";
extern "C" __global__ void declared_first(int* x, int v);
template <int N> __global__ void templated(int* x) { x[0] = N; }
extern __shared__ int both[];
extern "C" __global__ void __launch_bounds__(2 * BLOCK, 1) declared_first(int* x, int v) {
  both[threadIdx.x] = v;
  __syncthreads();
  x[threadIdx.x] = both[blockDim.x - 1 - threadIdx.x] + (int)threadIdx.x;
}
extern "C" __global__ __launch_bounds__(BLOCK) void div(int* x) {
  both[0] = 5;
  x[0] = both[0] /* __global__ void nope( */;
}
)";
  Compiled c = compile(src);
  ASSERT_EQ(c.status, NVRTC_SUCCESS) << c.log;
  CUmodule m;
  CU_OK(cuModuleLoadData(&m, c.image.data()));
  CUfunction f;
  for (const char* missing : {"in_comment", "in_string", "templated", "nope"})
    EXPECT_EQ(cuModuleGetFunction(&f, m, missing), CUDA_ERROR_NOT_FOUND) << missing;
  // BLOCK is 64, so 2 * BLOCK must come back as 128, which takes macro expansion as well as
  // arithmetic.
  struct Case {
    const char* name;
    int max_threads;
  } cases[] = {{"declared_first", 128}, {"div", 64}};
  DevBuf<int> x(128);
  for (const Case& k : cases) {
    CU_OK(cuModuleGetFunction(&f, m, k.name));
    int maxt = 0;
    CU_OK(cuFuncGetAttribute(&maxt, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, f));
    EXPECT_EQ(maxt, k.max_threads) << k.name;
  }
  CU_OK(cuModuleGetFunction(&f, m, "declared_first"));
  int v = 100;
  void* args[] = {&x.p, &v};
  // both is declared without a size; the launch provides its 128 ints.
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 128, 1, 1, 128 * 4, nullptr, args, nullptr));
  auto r = x.get();
  for (int t = 0; t < 128; ++t) ASSERT_EQ(r[t], 100 + t);
  CU_OK(cuModuleGetFunction(&f, m, "div"));  // named like the C library's div
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 4, nullptr, args, nullptr));
  EXPECT_EQ(x.get()[0], 5);
  CU_OK(cuModuleUnload(m));
}

TEST_F(Kernels, ParametersPackedInOneBuffer) {
  const char* src = R"(
extern "C" __global__ void p(char c, double d, int* out, float f) {
  out[0] = c; out[1] = (int)d; out[2] = (int)f;
})";
  CUfunction f = kernel(src, "p");
  ASSERT_TRUE(f);
  DevBuf<int> out(3);
  // Ordinary struct padding puts the members at the offsets the kernel expects: c at 0, d at 8, p
  // at 16 and f at 24.
  struct {
    char c;
    double d;
    CUdeviceptr p;
    float f;
  } buf{7, 8.0, out.p, 9.0f};
  size_t size = sizeof buf;
  // The list holds key and value pairs up to CU_LAUNCH_PARAM_END, and the size is passed by
  // address. The kernelParams argument must be null when this form is used.
  void* extra[] = {CU_LAUNCH_PARAM_BUFFER_POINTER, &buf, CU_LAUNCH_PARAM_BUFFER_SIZE, &size,
                   CU_LAUNCH_PARAM_END};
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, extra));
  EXPECT_EQ(out.get(), (std::vector<int>{7, 8, 9}));
}

TEST_F(Kernels, MillionThreadLaunchCost) {
  const char* src = R"(
extern "C" __global__ void touch(float* x) { x[blockIdx.x * blockDim.x + threadIdx.x] = 2.0f; })";
  CUfunction f = kernel(src, "touch");
  ASSERT_TRUE(f);
  DevBuf<float> x(1 << 20);
  void* args[] = {&x.p};
  const auto t0 = std::chrono::steady_clock::now();
  CU_OK(cuLaunchKernel(f, 4096, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr));
  // Waiting before the clock is read makes the figure cover finished work. It is printed and not
  // checked, so a slow machine cannot fail the test.
  CU_OK(cuCtxSynchronize());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[ figure ] 1,048,576-thread trivial kernel: %.1f ms\n", ms);
  auto r = x.get();
  EXPECT_EQ(r.front(), 2.0f);
  EXPECT_EQ(r.back(), 2.0f);
}

TEST_F(Kernels, BarrierHeavyLaunchCost) {
  // Every thread of 4096 blocks of 256 rotates a shared array 8 times.
  const char* src = R"(
extern "C" __global__ void rot(float* x) {
  __shared__ float s[256];
  unsigned t = threadIdx.x;
  s[t] = x[blockIdx.x * 256 + t];
  for (int r = 0; r < 8; ++r) {
    __syncthreads();
    float v = s[(t + 1) % 256];
    __syncthreads();
    s[t] = v;
  }
  __syncthreads();
  x[blockIdx.x * 256 + t] = s[t];
})";
  CUfunction f = kernel(src, "rot");
  ASSERT_TRUE(f);
  std::vector<float> h(1 << 20);
  for (size_t i = 0; i < h.size(); ++i) h[i] = static_cast<float>(i % 256);
  DevBuf<float> x(h);
  void* args[] = {&x.p};
  const auto t0 = std::chrono::steady_clock::now();
  CU_OK(cuLaunchKernel(f, 4096, 1, 1, 256, 1, 1, 0, nullptr, args, nullptr));
  CU_OK(cuCtxSynchronize());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("[ figure ] 1,048,576 threads through 17 barriers each: %.1f ms\n", ms);
  auto r = x.get();
  // Each round shifts the values down by one slot, so slot 250 ends with the 2 that started eight
  // places on. 997 shares no factor with 256, so the samples still reach all 256 slots.
  for (size_t i = 0; i < r.size(); i += 997) ASSERT_EQ(r[i], static_cast<float>((i + 8) % 256)) << i;
}

TEST_F(Kernels, ForkedChildLaunchesWithItsOwnWorkers) {
  CUfunction f = kernel("extern \"C\" __global__ void one(int* x) { x[threadIdx.x] = 1; }", "one");
  ASSERT_TRUE(f);
  DevBuf<int> x(32);
  void* args[] = {&x.p};
  // Threads do not survive a fork, so the child inherits the memory of a pool that has been used
  // but none of its workers, and has to start its own.
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr));  // parent's pool
  const pid_t pid = fork();
  if (pid == 0) {
    const bool ok = cuLaunchKernel(f, 2, 1, 1, 32, 1, 1, 0, nullptr, args, nullptr) == CUDA_SUCCESS &&
                    cuCtxSynchronize() == CUDA_SUCCESS;
    // _exit skips exit handlers and does not flush stdio buffers copied from the parent, which
    // could print pending output twice. The result travels back as the exit status.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
