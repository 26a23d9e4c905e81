// Running generated kernels through the driver API: the device's context,
// compilation with the runtime's NVRTC options, device buffers.
#pragma once
#include <cuda.h>
#include <gtest/gtest.h>
#include <nvrtc.h>

#include <cstring>
#include <string>
#include <vector>

namespace test_kernels {

// Makes device 0's primary context current for every test of the fixture.
class OnDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(cuInit(0), CUDA_SUCCESS);
    CUdevice d;
    ASSERT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
    ASSERT_EQ(cuDevicePrimaryCtxRetain(&ctx(), d), CUDA_SUCCESS);
    int major = 0, minor = 0;
    cuDeviceGetAttribute(&major, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, d);
    cuDeviceGetAttribute(&minor, CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, d);
    arch() = "sm_" + std::to_string(major) + std::to_string(minor);
  }
  void SetUp() override { ASSERT_EQ(cuCtxSetCurrent(ctx()), CUDA_SUCCESS); }
  static CUcontext& ctx() {
    static CUcontext c = nullptr;
    return c;
  }
  static std::string& arch() {
    static std::string a;
    return a;
  }
};

// Compiles for `arch` with the runtime's options, loads the module and
// returns kernel `name` (null after a reported failure).
inline CUfunction load_kernel(const std::string& src, const std::string& arch, CUmodule* mod, const char* name) {
  nvrtcProgram p;
  EXPECT_EQ(nvrtcCreateProgram(&p, src.c_str(), "kernel.cu", 0, nullptr, nullptr), NVRTC_SUCCESS);
  const std::string a = "--gpu-architecture=" + arch, inc = std::string("-I") + ORVANE_TEST_CUDA_INCLUDE;
  const char* opts[] = {a.c_str(), "--std=c++14", inc.c_str()};
  const nvrtcResult rc = nvrtcCompileProgram(p, 3, opts);
  size_t n = 0;
  nvrtcGetProgramLogSize(p, &n);
  std::string log(n, '\0');
  if (n) nvrtcGetProgramLog(p, &log[0]);
  EXPECT_EQ(rc, NVRTC_SUCCESS) << log;
  std::string image;
  if (rc == NVRTC_SUCCESS) {
    nvrtcGetCUBINSize(p, &n);
    image.resize(n);
    nvrtcGetCUBIN(p, &image[0]);
  }
  nvrtcDestroyProgram(&p);
  if (rc != NVRTC_SUCCESS) return nullptr;
  EXPECT_EQ(cuModuleLoadData(mod, image.data()), CUDA_SUCCESS);
  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, *mod, name), CUDA_SUCCESS);
  return f;
}

// A device copy of host bytes at `p`, freed with the object. Given an
// offset, the copy is misaligned on purpose: the block is 16 bytes longer
// than the data and `p` starts `offset` bytes into it.
struct DevMem {
  CUdeviceptr base = 0, p = 0;
  size_t bytes = 0;
  explicit DevMem(const std::vector<unsigned char>& h) : DevMem(h, 0, 0) {}
  DevMem(const std::vector<unsigned char>& h, int offset) : DevMem(h, offset, 16) {}
  DevMem(const DevMem&) = delete;
  DevMem& operator=(const DevMem&) = delete;
  ~DevMem() { cuMemFree(base); }
  std::vector<unsigned char> get() const {
    std::vector<unsigned char> h(bytes);
    EXPECT_EQ(cuMemcpyDtoH(h.data(), p, bytes), CUDA_SUCCESS);
    return h;
  }

 private:
  DevMem(const std::vector<unsigned char>& h, int offset, size_t slack) : bytes(h.size()) {
    EXPECT_EQ(cuMemAlloc(&base, h.size() + slack), CUDA_SUCCESS);
    p = base + offset;
    EXPECT_EQ(cuMemcpyHtoD(p, h.data(), h.size()), CUDA_SUCCESS);
  }
};

// The bytes of host values, as a DevMem takes them.
template <typename T>
std::vector<unsigned char> bytes_of(const std::vector<T>& v) {
  std::vector<unsigned char> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// Host values of type T from bytes read back from the device.
template <typename T>
std::vector<T> values_of(const std::vector<unsigned char>& b) {
  std::vector<T> v(b.size() / sizeof(T));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}
template <typename T>
std::vector<T> values_of(const DevMem& m) {
  return values_of<T>(m.get());
}

}  // namespace test_kernels
