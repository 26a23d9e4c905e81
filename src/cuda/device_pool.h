// Pool of device memory blocks, kept per (device, stream) so that a block
// released by work queued on one stream is reused only by later work on that
// stream of that device.
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bindings/memory_need.h"

namespace orvane::cuda {

// A block of at least `bytes` (256 at least) for work on `stream` on the
// current device; frees every kept block and retries once when the device is
// out of memory.  A kept block of up to twice the request is reused, or only
// one the device charged as much for once a count of the call came within
// half of the device's free memory (check_device_need).
CUdeviceptr dev_alloc(size_t bytes, CUstream stream);

// What dev_alloc throws when the device is still out of memory after the
// sweep: the message of the failed driver check, and what the device had.
// The module's functions report it with those sizes (device_call.h).
class DeviceOutOfMemory : public std::runtime_error {
 public:
  DeviceOutOfMemory(const std::string& msg, size_t asked, int dev);
  // The message, then the bytes asked and the device's free and total
  // memory when the allocation failed.
  std::string with_sizes() const;

 private:
  size_t asked_ = 0, free_ = 0, total_ = 0;
  int dev_ = -1;
};

// Every device allocation takes a whole number of these bytes (the
// alignment of its address): device counts round each item up to it.
constexpr uint64_t kDeviceGranule = 256;

// The bytes a request of `bytes` takes from the device: its block size.
size_t dev_block_bytes(size_t bytes);

// Returns a block to the free list of the device it was allocated on and
// `stream`.  0, an address the pool did not hand out, and a block that is
// already free are ignored (never freed, never listed twice).
void dev_release(CUdeviceptr p, CUstream stream) noexcept;

// Frees every kept free block of every device and stream.
void dev_pool_drain() noexcept;

// Bytes of the free blocks kept for device ordinal `dev` (all streams), each
// as the device charged it: what an allocation there can still win back by
// freeing them.
size_t dev_pool_kept_bytes(int dev) noexcept;

// Refuses a call whose device work needs more than the current device can
// give (its free memory and the pool's kept blocks there) with MemoryError
// naming the bytes and the free memory, before anything is allocated.  `need`
// counts lower bounds only, so a call that could run is never refused.
void check_device_need(const cpu::MemoryNeed& need);

// A call's two counts, host first: refuses what this process cannot hold,
// then what the current device cannot give.
void check_host_and_device_need(const cpu::MemoryNeed& host, const cpu::MemoryNeed& dev);

// One call into the module.  A call that ends by an exception gives back to
// the device every block it allocated anew that is free again when the scope
// closes, so a failed call leaves the pool holding what it held before and
// the device's memory free for others; blocks that outlive the call (device
// tables, a plan's buffers) stay.  Scopes nest.
class PoolCallScope {
 public:
  PoolCallScope() noexcept;
  ~PoolCallScope();
  PoolCallScope(const PoolCallScope&) = delete;
  PoolCallScope& operator=(const PoolCallScope&) = delete;

 private:
  uint64_t mark_;
  int uncaught_;
  bool exact_fit_;  // the pool's fit when the scope opened, restored at its end
};

// Owner of one pooled block; going out of scope returns it to the pool.
struct DBuf {
  CUdeviceptr p = 0;
  CUstream stream = nullptr;

  DBuf() = default;
  explicit DBuf(size_t bytes, CUstream s = nullptr) : p(dev_alloc(bytes, s)), stream(s) {}
  DBuf(DBuf&& o) noexcept : p(o.p), stream(o.stream) { o.p = 0; }
  DBuf(const DBuf&) = delete;
  DBuf& operator=(const DBuf&) = delete;
  DBuf& operator=(DBuf&&) = delete;
  ~DBuf() { dev_release(p, stream); }
};

// A new block on the default stream holding a copy of `count` elements.
template <typename T>
DBuf upload(const T* host, size_t count);

}  // namespace orvane::cuda
