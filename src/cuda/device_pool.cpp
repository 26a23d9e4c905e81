#include "cuda/device_pool.h"

#include <atomic>
#include <complex>
#include <exception>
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

// Set for the rest of a call once a count left less than twice its need
// free: from then on a request takes a kept block only of its own charged
// size.  A looser fit (up to twice the request) holds more than was
// counted, and a buffer kept through a later step, or that step's scratch,
// could then leave the step less than its own count needs.
thread_local bool t_exact_fit = false;

uint64_t charged_bytes(size_t bytes) { return (bytes + kDeviceGranule - 1) / kDeviceGranule * kDeviceGranule; }

struct Block {
  size_t size = 0;
  int dev = -1;                 // ordinal current at allocation (-1: none)
  CUcontext ctx = nullptr;      // context current at allocation; freed under it
  uint64_t serial = 0;          // allocation order: what a failed call gives back
  bool free = false;
};

using FreeList = std::multimap<size_t, CUdeviceptr>;

struct DevicePool {
  std::mutex mu;
  std::map<std::pair<int, CUstream>, FreeList> free_by_stream;
  std::unordered_map<CUdeviceptr, Block> blocks;
  std::atomic<uint64_t> next_serial{1};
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

// Frees every listed free block that `pick` selects, each under the context
// it was allocated in (made current for the call, the thread's own context
// restored after), and forgets it.  Caller holds pool.mu; g_mu is not needed.
template <class Pick>
void free_kept(DevicePool& pool, Pick pick) {
  const CUcontext saved = current_context();
  CUcontext cur = saved;
  for (auto& entry : pool.free_by_stream) {
    for (auto kv = entry.second.begin(); kv != entry.second.end();) {
      auto it = pool.blocks.find(kv->second);
      if (it != pool.blocks.end() && !pick(it->second)) {
        ++kv;
        continue;
      }
      if (it != pool.blocks.end()) {
        if (it->second.ctx && it->second.ctx != cur && cuCtxSetCurrent(it->second.ctx) == CUDA_SUCCESS)
          cur = it->second.ctx;
        cuMemFree(kv->second);
        pool.blocks.erase(it);
      }
      kv = entry.second.erase(kv);
    }
  }
  if (cur != saved) cuCtxSetCurrent(saved);
}

void free_all_kept(DevicePool& pool) {
  free_kept(pool, [](const Block&) { return true; });
}

}  // namespace

DeviceOutOfMemory::DeviceOutOfMemory(const std::string& msg, size_t asked, int dev)
    : std::runtime_error(msg), asked_(asked), dev_(dev) {
  if (cuMemGetInfo(&free_, &total_) != CUDA_SUCCESS) free_ = total_ = 0;
}

std::string DeviceOutOfMemory::with_sizes() const {
  std::string s = what();
  s += "; " + std::to_string(asked_) + " bytes asked";
  if (total_ > 0)
    s += ", device " + std::to_string(dev_) + " had " + std::to_string(free_) + " bytes free of " +
         std::to_string(total_);
  return s;
}

size_t dev_block_bytes(size_t bytes) { return bytes < kMinBlock ? kMinBlock : bytes; }

CUdeviceptr dev_alloc(size_t bytes, CUstream stream) {
  const size_t n = dev_block_bytes(bytes);
  DevicePool& pool = dev_pool();
  const int dev = current_device();
  const CUcontext ctx = current_context();
  {
    std::lock_guard<std::mutex> lk(pool.mu);
    FreeList& list = pool.free_by_stream[{dev, stream}];
    auto it = list.lower_bound(n);
    const bool fits = it != list.end() && (t_exact_fit ? charged_bytes(it->first) == charged_bytes(n)
                                                       : it->first - n <= n);  // at most twice the request
    if (fits) {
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
  if (r == CUDA_ERROR_OUT_OF_MEMORY)
    throw DeviceOutOfMemory(cuda_check_message(CudaErrorTraits<CUresult>::message(r), __FILE__, __LINE__, "r",
                                               "cuMemAlloc"),
                            n, dev);
  ORVANE_CHECK_CTX(r, "cuMemAlloc");
  try {
    std::lock_guard<std::mutex> lk(pool.mu);
    pool.blocks[p] = Block{n, dev, ctx, pool.next_serial++, false};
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

size_t dev_pool_kept_bytes(int dev) noexcept {
  DevicePool& pool = dev_pool();
  std::lock_guard<std::mutex> lk(pool.mu);
  size_t sum = 0;
  for (const auto& entry : pool.free_by_stream)
    if (entry.first.first == dev)
      for (const auto& kv : entry.second) sum += charged_bytes(kv.first);
  return sum;
}

void check_device_need(const cpu::MemoryNeed& need) {
  size_t avail = 0, total = 0;
  // A driver that cannot tell leaves the refusal to the allocations.
  if (cuMemGetInfo(&avail, &total) != CUDA_SUCCESS || total == 0) return;
  const int dev = current_device();
  const uint64_t usable = static_cast<uint64_t>(avail) + dev_pool_kept_bytes(dev);
  need.check(usable, "device " + std::to_string(dev) + " has " + std::to_string(usable) + " bytes free of " +
                         std::to_string(total));
  // Blocks of at most twice their request keep a need of half the free
  // memory within it; a closer need gets exactly what it counted.
  if (need.needed_bytes() > usable / 2) t_exact_fit = true;
}

void check_host_and_device_need(const cpu::MemoryNeed& host, const cpu::MemoryNeed& dev) {
  host.check();
  check_device_need(dev);
}

PoolCallScope::PoolCallScope() noexcept
    : mark_(dev_pool().next_serial.load()), uncaught_(std::uncaught_exceptions()), exact_fit_(t_exact_fit) {}

PoolCallScope::~PoolCallScope() {
  t_exact_fit = exact_fit_;
  if (std::uncaught_exceptions() <= uncaught_) return;
  DevicePool& pool = dev_pool();
  const uint64_t mark = mark_;
  std::lock_guard<std::mutex> lk(pool.mu);
  free_kept(pool, [mark](const Block& b) { return b.serial >= mark; });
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
