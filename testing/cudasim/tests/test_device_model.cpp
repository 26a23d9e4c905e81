// The device model from the environment, including values that let callers
// test their handling of odd devices, and values that fall back to defaults.
#include <cstdlib>

#include "sim_harness.h"

namespace {

// Set before the first cuInit of this process, over the test environment.
const int kModel = setenv("CUDASIM_DEVICES", "4", 1) | setenv("CUDASIM_CC", "7.5,banana,9.0", 1) |
                   setenv("CUDASIM_SMEM_OPTIN", "0,fail,-5,64K", 1) |
                   setenv("CUDASIM_MEM", "1G,lots", 1) | setenv("CUDASIM_L2", "6M", 1);

TEST(DeviceModel, AttributesFollowTheEnvironmentOrFallBack) {
  ASSERT_EQ(kModel, 0);
  CU_OK(cuInit(0));
  int n = 0;
  CU_OK(cuDeviceGetCount(&n));
  ASSERT_EQ(n, 4);
  struct Case {
    int dev;
    CUdevice_attribute attr;
    CUresult status;
    int value;
  } cases[] = {
      {0, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, CUDA_SUCCESS, 7},
      {0, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, CUDA_SUCCESS, 5},
      {1, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, CUDA_SUCCESS, 6},  // unparsable: 8.6
      {3, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, CUDA_SUCCESS, 9},  // the last value holds
      {0, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, CUDA_SUCCESS, 0},
      {1, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, CUDA_ERROR_NOT_SUPPORTED, 0},
      {2, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, CUDA_SUCCESS, -5},
      {3, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, CUDA_SUCCESS, 65536},
      {2, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, CUDA_SUCCESS, 6 << 20},
  };
  for (const Case& c : cases) {
    int v = 0;
    EXPECT_EQ(cuDeviceGetAttribute(&v, c.attr, c.dev), c.status) << c.dev << " " << c.attr;
    if (c.status == CUDA_SUCCESS) {
      EXPECT_EQ(v, c.value) << c.dev << " " << c.attr;
    }
  }
  size_t total = 0;
  CU_OK(cuDeviceTotalMem(&total, 0));
  EXPECT_EQ(total, size_t(1) << 30);
  CU_OK(cuDeviceTotalMem(&total, 1));
  EXPECT_EQ(total, size_t(4) << 30);  // unparsable: the default
}

}  // namespace
