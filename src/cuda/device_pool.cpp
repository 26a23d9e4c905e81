#include "cuda/device_pool.h"

#include <complex>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cuda/check.h"

namespace orvane::cuda {

namespace {

constexpr size_t kMinBlock = 256;

struct Block {
  size_t size = 0;
  int dev = -1;                 // ordinal current at allocation (-1: none)
  CUcontext ctx = nullptr;      // context current at allocation; freed under it
  bool free = false;
};

using FreeList = std::multimap<size_t, CUdeviceptr>;

struct DevicePool {
  std::mutex mu;
  std::map<std::pair<int, CUstream>, FreeList> free_by_stream;
  std::unordered_map<CUdeviceptr, Block> blocks;
};

DevicePool& dev_pool() {
  static DevicePool* pool = new DevicePool;  // never destroyed: blocks outlive exit order
  return *pool;
}

int current_device() {
  CUdevice d = 0;
  return cuCtxGetDevice(&d) == CUDA_SUCCESS ? static_cast<int>(d) : -1;
}

CUcontext current_context() {
  CUcontext c = nullptr;
  return cuCtxGetCurrent(&c) == CUDA_SUCCESS ? c : nullptr;
}

// Frees every listed free block, each under the context it was allocated in
// (made current for the call, the thread's own context restored after), and
// forgets it.  Caller holds pool.mu; g_mu is not needed.
void free_all_kept(DevicePool& pool) {
  const CUcontext saved = current_context();
  CUcontext cur = saved;
  for (auto& entry : pool.free_by_stream) {
    for (auto& kv : entry.second) {
      auto it = pool.blocks.find(kv.second);
      if (it == pool.blocks.end()) continue;
      if (it->second.ctx && it->second.ctx != cur && cuCtxSetCurrent(it->second.ctx) == CUDA_SUCCESS)
        cur = it->second.ctx;
      cuMemFree(kv.second);
      pool.blocks.erase(it);
    }
    entry.second.clear();
  }
  if (cur != saved) cuCtxSetCurrent(saved);
}

}  // namespace

CUdeviceptr dev_alloc(size_t bytes, CUstream stream) {
  const size_t n = bytes < kMinBlock ? kMinBlock : bytes;
  DevicePool& pool = dev_pool();
  const int dev = current_device();
  const CUcontext ctx = current_context();
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    FreeList& list = pool.free_by_stream[{dev, stream}];
    auto it = list.lower_bound(n);
    if (it != list.end() && it->first - n <= n) {  // at most twice the request
      const CUdeviceptr p = it->second;
      list.erase(it);
      pool.blocks.at(p).free = false;  // every listed block is recorded
      return p;
    }
  }
  CUdeviceptr p = 0;
  CUresult r = cuMemAlloc(&p, n);
  if (r == CUDA_ERROR_OUT_OF_MEMORY) {
    std::lock_guard<std::mutex> lk(pool.mu);
    free_all_kept(pool);
    r = cuMemAlloc(&p, n);
  }
  ORVANE_CHECK_CTX(r, "cuMemAlloc");
  try {
    std::lock_guard<std::mutex> lk(pool.mu);
    pool.blocks[p] = Block{n, dev, ctx, false};
  } catch (...) {
    cuMemFree(p);
    throw;
  }
  return p;
}

void dev_release(CUdeviceptr p, CUstream stream) noexcept {
  if (!p) return;
  DevicePool& pool = dev_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  auto it = pool.blocks.find(p);
  // Not ours: some other owner frees it.  Already free: a second release.
  if (it == pool.blocks.end() || it->second.free) return;
  try {
    pool.free_by_stream[{it->second.dev, stream}].emplace(it->second.size, p);
    it->second.free = true;
  } catch (const std::bad_alloc&) {
    // No room to keep it: give it back to the device instead.
    cuMemFree(p);
    pool.blocks.erase(it);
  }
}

void dev_pool_drain() noexcept {
  DevicePool& pool = dev_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  free_all_kept(pool);
}

template <typename T>
DBuf upload(const T* host, size_t count) {
  if (count > std::numeric_limits<size_t>::max() / sizeof(T))
    throw std::length_error("upload: size overflows");
  DBuf b(count * sizeof(T), nullptr);
  ORVANE_CHECK(cuMemcpyHtoD(b.p, host, count * sizeof(T)));
  return b;
}

template DBuf upload<float>(const float*, size_t);
template DBuf upload<double>(const double*, size_t);
template DBuf upload<std::complex<float>>(const std::complex<float>*, size_t);
template DBuf upload<std::complex<double>>(const std::complex<double>*, size_t);
template DBuf upload<int>(const int*, size_t);

}  // namespace orvane::cuda
