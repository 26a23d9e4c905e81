// The driver without kernels: devices, contexts, memory, streams, events,
// error texts. The test environment models two devices, 8.6 and 8.9, with
// 64 MiB each.
#include <cmath>
#include <cstring>
#include <thread>

#include "sim_harness.h"

namespace {

TEST(Driver, DevicesFollowTheEnvironment) {
  CU_OK(cuInit(0));
  int n = 0, version = 0;
  CU_OK(cuDeviceGetCount(&n));
  EXPECT_EQ(n, 2);
  CU_OK(cuDriverGetVersion(&version));
  EXPECT_EQ(version, CUDA_VERSION);
  struct Case {
    int dev;
    CUdevice_attribute attr;
    int want;
  } cases[] = {
      {0, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, 8},
      {0, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 6},
      {1, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, 9},
      {0, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, 101376},
      {0, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK, 49152},
      {0, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 1024},
      {0, CU_DEVICE_ATTRIBUTE_WARP_SIZE, 32},
      {0, CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y, 65535},
      {0, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, 4 << 20},
      {0, CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT, 16},
  };
  for (const Case& c : cases) {
    // No expected value is negative, so a call that reports success without writing v still fails
    // the comparison.
    int v = -1;
    CU_OK(cuDeviceGetAttribute(&v, c.attr, c.dev));
    EXPECT_EQ(v, c.want) << "attribute " << c.attr << " of device " << c.dev;
  }
  int v;
  // This enumerator marks the end of the list and is not an attribute that can be queried.
  EXPECT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX, 0), CUDA_ERROR_INVALID_VALUE);
  CUdevice d;
  // With two devices the valid ordinals are 0 and 1, so 2 is the first beyond the range.
  EXPECT_EQ(cuDeviceGet(&d, 2), CUDA_ERROR_INVALID_DEVICE);
  EXPECT_EQ(cuDeviceGet(&d, -1), CUDA_ERROR_INVALID_DEVICE);
  char name[64];
  CU_OK(cuDeviceGetName(name, sizeof name, 1));
  EXPECT_NE(std::string(name).find("sm_89"), std::string::npos);
}

TEST(Driver, TwoDevicesHaveSeparateContextsAndMemory) {
  // The second call leaves device 1 current, so the allocation below belongs to it.
  CUcontext c0 = use_device(0), c1 = use_device(1);
  EXPECT_NE(c0, c1);
  CUdeviceptr p1;
  CU_OK(cuMemAlloc(&p1, 1000));
  CUdevice cur;
  CU_OK(cuCtxGetDevice(&cur));
  EXPECT_EQ(cur, 1);
  // Another thread has no context until it sets one.
  std::thread([&] {
    CUdevice dd;
    EXPECT_EQ(cuCtxGetDevice(&dd), CUDA_ERROR_INVALID_CONTEXT);
    CUdeviceptr q;
    EXPECT_EQ(cuMemAlloc(&q, 16), CUDA_ERROR_INVALID_CONTEXT);
    // The current context is kept per thread: setting c0 here leaves the main thread on device 1
    // until it switches itself.
    EXPECT_EQ(cuCtxSetCurrent(c0), CUDA_SUCCESS);
    EXPECT_EQ(cuCtxGetDevice(&dd), CUDA_SUCCESS);
    EXPECT_EQ(dd, 0);
  }).join();
  CU_OK(cuCtxSetCurrent(c0));
  CUdeviceptr p0;
  CU_OK(cuMemAlloc(&p0, 1000));
  int ord = -1;
  // Device 0 is current by now, so the ordinal has to come from the address and not from the
  // context. Offset 999 is the last byte of the allocation and still belongs to it.
  CU_OK(cuPointerGetAttribute(&ord, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, p1 + 999));
  EXPECT_EQ(ord, 1);
  CU_OK(cuPointerGetAttribute(&ord, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, p0));
  EXPECT_EQ(ord, 0);
  // One past the end belongs to no allocation, even directly behind a live one.
  EXPECT_EQ(cuPointerGetAttribute(&ord, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, p0 + 1000),
            CUDA_ERROR_INVALID_VALUE);
  CUdeviceptr base;
  size_t size;
  // An address inside the allocation leads back to its start and to the size that was requested,
  // without rounding.
  CU_OK(cuMemGetAddressRange(&base, &size, p1 + 500));
  EXPECT_EQ(base, p1);
  EXPECT_EQ(size, 1000u);
  CU_OK(cuMemFree(p0));
  // Freed while the other device's context is current, which the driver must accept.
  CU_OK(cuMemFree(p1));
  EXPECT_EQ(cuMemFree(p1), CUDA_ERROR_INVALID_VALUE);
}

TEST(Driver, MemoryStartsAsNaNAndCopiesAreChecked) {
  use_device(0);
  DevBuf<double> b(100);
  // Has to run before the first copy, while the buffer still holds what the allocation put there.
  for (double v : b.get()) ASSERT_TRUE(std::isnan(v));
  std::vector<double> h(100);
  for (int i = 0; i < 100; ++i) h[i] = i;
  CU_OK(cuMemcpyHtoD(b.p, h.data(), 800));
  EXPECT_EQ(b.get(), h);
  // The buffer is 800 bytes long, so a copy of 800 starting at byte 8 would run 8 bytes over. The
  // next check exceeds the length by a single byte.
  EXPECT_EQ(cuMemcpyHtoD(b.p + 8, h.data(), 800), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemcpyDtoH(h.data(), b.p, 801), CUDA_ERROR_INVALID_VALUE);
  DevBuf<double> c(100);
  CU_OK(cuMemcpyDtoDAsync(c.p, b.p, 800, nullptr));
  EXPECT_EQ(c.get(), h);
  DevBuf<uint32_t> m(64);
  CU_OK(cuMemsetD8(m.p, 0xab, 256));
  // The address is offset in bytes but the count is in 32-bit words, so this sets words 1 and 2
  // and leaves words 0 and 3 with the byte pattern.
  CU_OK(cuMemsetD32Async(m.p + 4, 7, 2, nullptr));
  auto r = m.get();
  EXPECT_EQ(r[0], 0xababababu);
  EXPECT_EQ(r[1], 7u);
  EXPECT_EQ(r[2], 7u);
  EXPECT_EQ(r[3], 0xababababu);
  EXPECT_EQ(cuMemsetD32(m.p + 2, 0, 1), CUDA_ERROR_INVALID_VALUE);  // misaligned
  // 64 words are 256 bytes, so 257 is the smallest length that must be refused.
  EXPECT_EQ(cuMemsetD8(m.p, 0, 257), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(cuMemAlloc(&m.p, 0), CUDA_ERROR_INVALID_VALUE);
}

TEST(Driver, PitchedCopyMovesRowsBetweenHostAndDevice) {
  use_device(0);
  // 3 rows of 5 floats from a host array with a pitch of 8 floats into a
  // device array with a pitch of 6, starting at column 1.
  std::vector<float> host(3 * 8);
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<float>(i);
  DevBuf<float> dev(3 * 6);
  // Fresh memory reads as NaN, so column 0 needs zeros before the copy for the check that it stays
  // untouched.
  CU_OK(cuMemsetD32(dev.p, 0, 18));
  CUDA_MEMCPY2D m;
  // Zeroes the offsets that are not set below, so the copy starts at the first row on both sides
  // and at the first source column.
  std::memset(&m, 0, sizeof m);
  m.srcMemoryType = CU_MEMORYTYPE_HOST;
  m.srcHost = host.data();
  m.srcPitch = 8 * 4;
  m.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  m.dstDevice = dev.p;
  m.dstPitch = 6 * 4;
  // Offset and width fill the destination row exactly: 4 + 20 = 24 bytes, the pitch. Element 0 of
  // row 1 thus goes from host[8] to r[7].
  m.dstXInBytes = 4;
  m.WidthInBytes = 5 * 4;
  m.Height = 3;
  CU_OK(cuMemcpy2DAsync(&m, nullptr));
  auto r = dev.get();
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(r[y * 6], 0.0f);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(r[y * 6 + 1 + x], host[y * 8 + x]);
  }
  m.Height = 4;  // the last row would leave the allocation
  EXPECT_EQ(cuMemcpy2DAsync(&m, nullptr), CUDA_ERROR_INVALID_VALUE);
  m.Height = 3;
  m.WidthInBytes = 7 * 4;  // wider than the destination pitch
  EXPECT_EQ(cuMemcpy2DAsync(&m, nullptr), CUDA_ERROR_INVALID_VALUE);
}

TEST(Driver, OutOfMemoryAtTheModelledCapacity) {
  use_device(1);
  size_t free0, total;
  // Free memory is compared before and after instead of against a fixed number, so allocations
  // that already exist on the device do not matter.
  CU_OK(cuMemGetInfo(&free0, &total));
  EXPECT_EQ(total, 64u << 20);
  CUdeviceptr a, b;
  CU_OK(cuMemAlloc(&a, 40 << 20));
  size_t free1;
  CU_OK(cuMemGetInfo(&free1, &total));
  EXPECT_EQ(free0 - free1, 40u << 20);
  // 40 and 30 MiB together exceed the 64 MiB of the device. The same request succeeds below once
  // the first block is freed, so the refusal depends on what is in use and not on the size alone.
  EXPECT_EQ(cuMemAlloc(&b, 30 << 20), CUDA_ERROR_OUT_OF_MEMORY);
  CU_OK(cuMemFree(a));
  CU_OK(cuMemAlloc(&b, 30 << 20));
  CU_OK(cuMemFree(b));
  const char* text = nullptr;
  CU_OK(cuGetErrorString(CUDA_ERROR_OUT_OF_MEMORY, &text));
  EXPECT_STREQ(text, "out of memory");
}

TEST(Driver, ErrorNamesAndTexts) {
  const char* s = nullptr;
  CU_OK(cuGetErrorName(CUDA_ERROR_INVALID_VALUE, &s));
  EXPECT_STREQ(s, "CUDA_ERROR_INVALID_VALUE");
  CU_OK(cuGetErrorString(CUDA_ERROR_INVALID_VALUE, &s));
  EXPECT_STREQ(s, "invalid argument");
  // A number that is no CUresult makes the lookup itself fail.
  EXPECT_EQ(cuGetErrorString(static_cast<CUresult>(12345), &s), CUDA_ERROR_INVALID_VALUE);
}

TEST(Driver, StreamsAndEventsBelongToTheirContext) {
  CUcontext c0 = use_device(0);
  CUstream s;
  CU_OK(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
  CUevent a, b, untimed;
  CU_OK(cuEventCreate(&a, 0));
  CU_OK(cuEventCreate(&b, 0));
  CU_OK(cuEventCreate(&untimed, CU_EVENT_DISABLE_TIMING));
  float ms = -1;
  EXPECT_EQ(cuEventElapsedTime(&ms, a, b), CUDA_ERROR_INVALID_HANDLE);  // not recorded
  CU_OK(cuEventRecord(a, s));
  DevBuf<float> buf(1 << 16);
  // Work queued between the two records gives the events something to time.
  CU_OK(cuMemsetD32Async(buf.p, 0, 1 << 16, s));
  CU_OK(cuEventRecord(b, s));
  CU_OK(cuEventRecord(untimed, s));
  // The stream runs in order, so once b has completed a has too, and both have times to subtract.
  CU_OK(cuEventSynchronize(b));
  CU_OK(cuEventElapsedTime(&ms, a, b));
  EXPECT_GE(ms, 0.0f);
  // Both events are recorded by now, so the error comes from the disabled timing alone.
  EXPECT_EQ(cuEventElapsedTime(&ms, a, untimed), CUDA_ERROR_INVALID_HANDLE);
  CU_OK(cuStreamSynchronize(s));
  CUcontext owner = nullptr;
  use_device(1);
  EXPECT_EQ(cuStreamSynchronize(s), CUDA_ERROR_INVALID_HANDLE);  // other context current
  CU_OK(cuStreamGetCtx(s, &owner));  // a stream knows its context wherever it is asked
  EXPECT_EQ(owner, c0);
  // Back to the stream's own context, which the null stream query and the destroy calls below rely
  // on.
  CU_OK(cuCtxSetCurrent(c0));
  CU_OK(cuStreamGetCtx(nullptr, &owner));  // the null stream is the current context's
  EXPECT_EQ(owner, c0);
  CU_OK(cuStreamDestroy(s));
  // A destroyed handle must be recognised and refused, both here and when asked for its context.
  EXPECT_EQ(cuStreamDestroy(s), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuStreamGetCtx(s, &owner), CUDA_ERROR_INVALID_HANDLE);
  for (CUevent e : {a, b, untimed}) CU_OK(cuEventDestroy(e));
}

}  // namespace
