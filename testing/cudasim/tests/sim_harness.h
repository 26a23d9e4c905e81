// Helpers shared by the stand-in's tests: compile CUDA C through NVRTC,
// load it, make a device current.
#pragma once
#include <cuda.h>
#include <gtest/gtest.h>
#include <nvrtc.h>

#include <string>
#include <vector>

// ASSERT_EQ returns from the enclosing function, so this works only where the return type is void.
// The helpers below return values and use EXPECT_EQ instead.
#define CU_OK(call) ASSERT_EQ((call), CUDA_SUCCESS) << #call

struct Compiled {
  nvrtcResult status = NVRTC_SUCCESS;
  std::string log;
  std::string image;
};

// The log is fetched whether or not compilation succeeds, the image only on success. If the
// program cannot be created, both stay empty.
inline Compiled compile(const std::string& src, const std::string& arch = "sm_86") {
  Compiled c;
  nvrtcProgram p;
  c.status = nvrtcCreateProgram(&p, src.c_str(), "test.cu", 0, nullptr, nullptr);
  if (c.status != NVRTC_SUCCESS) return c;
  // Needs a name of its own, because opts keeps a pointer into it until the compile call.
  const std::string a = "--gpu-architecture=" + arch;
  const char* opts[] = {a.c_str(), "--std=c++14", "-I/usr/local/cuda/include"};
  c.status = nvrtcCompileProgram(p, 3, opts);
  size_t n = 0;
  nvrtcGetProgramLogSize(p, &n);
  c.log.resize(n);
  if (n) nvrtcGetProgramLog(p, &c.log[0]);
  if (c.status == NVRTC_SUCCESS) {
    nvrtcGetCUBINSize(p, &n);
    c.image.resize(n);
    nvrtcGetCUBIN(p, &c.image[0]);
  }
  nvrtcDestroyProgram(&p);
  return c;
}

inline CUcontext use_device(int ordinal) {
  EXPECT_EQ(cuInit(0), CUDA_SUCCESS);
  CUdevice d;
  EXPECT_EQ(cuDeviceGet(&d, ordinal), CUDA_SUCCESS);
  CUcontext c = nullptr;
  EXPECT_EQ(cuDevicePrimaryCtxRetain(&c, d), CUDA_SUCCESS);
  EXPECT_EQ(cuCtxSetCurrent(c), CUDA_SUCCESS);
  return c;
}

// Compiles and loads `src` on the current device and returns kernel `name`.
inline CUfunction kernel(const std::string& src, const char* name, const std::string& arch = "sm_86") {
  Compiled c = compile(src, arch);
  EXPECT_EQ(c.status, NVRTC_SUCCESS) << c.log;
  // Callers must check for null, which also stands for a failed compilation. The module is left
  // loaded, as the function handle is valid only as long as the module is.
  if (c.status != NVRTC_SUCCESS) return nullptr;
  CUmodule m;
  EXPECT_EQ(cuModuleLoadData(&m, c.image.data()), CUDA_SUCCESS);
  CUfunction f = nullptr;
  EXPECT_EQ(cuModuleGetFunction(&f, m, name), CUDA_SUCCESS);
  return f;
}

// Owns one device allocation and frees it on destruction. n counts elements, while the driver
// calls take bytes.
template <class T>
struct DevBuf {
  CUdeviceptr p = 0;
  size_t n = 0;
  explicit DevBuf(size_t count) : n(count) { EXPECT_EQ(cuMemAlloc(&p, n * sizeof(T)), CUDA_SUCCESS); }
  // Delegation allocates first, so p is set before the copy.
  DevBuf(const std::vector<T>& h) : DevBuf(h.size()) {
    EXPECT_EQ(cuMemcpyHtoD(p, h.data(), n * sizeof(T)), CUDA_SUCCESS);
  }
  ~DevBuf() { cuMemFree(p); }
  std::vector<T> get() const {
    std::vector<T> h(n);
    EXPECT_EQ(cuMemcpyDtoH(h.data(), p, n * sizeof(T)), CUDA_SUCCESS);
    return h;
  }
};

extern "C" const char* cudasimLastFault(void);
