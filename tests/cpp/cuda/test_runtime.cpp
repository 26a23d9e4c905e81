// GPU runtime pieces that Python cannot reach directly: NVRTC status texts,
// DBuf ownership, launch refusals made before any driver call, and the
// kernel file names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/nvrtc_dl.h"

using namespace orvane;
using namespace orvane::cuda;

namespace {

std::string message_of(nvrtcResult code, const char* ctx) {
  try {
    cuda_check(code, "src/cuda/kernel_cache.cpp", 7, "nv.GetCUBIN(prog, cubin.data())", ctx);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(CudaCheck, NvrtcStatusUsesNvrtcText) {
  if (!nvrtc_dl::available()) GTEST_SKIP() << "no NVRTC";
  const std::string text = nvrtc_dl::api().GetErrorString(NVRTC_ERROR_INVALID_INPUT);
  EXPECT_EQ(message_of(NVRTC_ERROR_INVALID_INPUT, nullptr),
            "src/cuda/kernel_cache:7: nv.GetCUBIN(prog, cubin.data()) failed: " + text);
  EXPECT_EQ(message_of(NVRTC_SUCCESS, nullptr), "");
}

TEST(Launch, RefusalsComeBeforeAnyDriverCall) {
  // A null function would make the driver fail: these checks come first.
  try {
    launch(nullptr, 1, 65536, 32, 0, nullptr, "orvane_stft", nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "orvane_stft: batch exceeds grid.y limit");
  }
  try {
    launch(nullptr, 1, 1, 0x80000000u, nullptr, "orvane_mel", nullptr);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "orvane_mel: shared memory exceeds the device limit");
  }
}

TEST(DBuf, MoveLeavesOneOwner) {
  if (!cuda_available()) GTEST_SKIP() << "no CUDA device";
  ensure_context(0);
  CUdeviceptr p = 0;
  {
    DBuf a(1000);
    p = a.p;
    DBuf b(std::move(a));
    EXPECT_EQ(a.p, 0u);
    EXPECT_EQ(b.p, p);
  }  // released once, by b
  const CUdeviceptr q1 = dev_alloc(1000, nullptr);
  const CUdeviceptr q2 = dev_alloc(1000, nullptr);
  EXPECT_EQ(q1, p);
  EXPECT_NE(q2, p);
  dev_release(q1, nullptr);
  dev_release(q2, nullptr);
}

TEST(KernelCache, FileNames) {
  std::string dir = ::testing::TempDir() + "orvane_kcache_XXXXXX";
  ASSERT_NE(mkdtemp(&dir[0]), nullptr);  // private; the temporary folder itself is shared
  setenv("ORVANE_CACHE_DIR", dir.c_str(), 1);
  const std::string path = kernel_cache_path(0xabcULL, 8, 9);
  const std::string tail = "/kernels/0000000000000abc_sm89.cubin";
  ASSERT_GE(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  EXPECT_EQ(fnv1a("abc"), 0xe16801510db89efdULL);
  rmdir((dir + "/kernels").c_str());
  rmdir(dir.c_str());
}
