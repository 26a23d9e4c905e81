/*
 * Holds the one Driver object and each thread's current context, and gives the API entry points
 * their common checks. The checks build on one another: stream_ctx calls need_ctx, which calls
 * need_init, so a missing init is reported before a missing context, and that before a bad stream.
 * They lock Driver::mu, which is not recursive, so a caller must not hold it.
 */
#include "state.h"

#include <chrono>
#include <cstdio>

#include "../common/env.h"

namespace cudasim {

Driver& driver() {
  static Driver* d = new Driver;  // lives until exit; kernels may still run at teardown
  return *d;
}

namespace {
thread_local CUcontext tl_ctx = nullptr;
}

CUcontext current_ctx() { return tl_ctx; }
void set_current_ctx(CUcontext c) { tl_ctx = c; }

CUresult need_init() {
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  return d.initialised ? CUDA_SUCCESS : CUDA_ERROR_NOT_INITIALIZED;
}

CUresult need_ctx(CUcontext* out) {
  if (CUresult r = need_init()) return r;
  CUcontext c = current_ctx();
  if (!c) return CUDA_ERROR_INVALID_CONTEXT;
  *out = c;
  return CUDA_SUCCESS;
}

CUresult stream_ctx(CUstream s, CUcontext* out) {
  CUcontext cur = nullptr;
  if (CUresult r = need_ctx(&cur)) return r;
  if (s == nullptr || s == CU_STREAM_LEGACY || s == CU_STREAM_PER_THREAD) {
    *out = cur;
    return CUDA_SUCCESS;
  }
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (!d.streams.count(s)) return CUDA_ERROR_INVALID_HANDLE;
  if (s->ctx != cur) return CUDA_ERROR_INVALID_HANDLE;
  *out = s->ctx;
  return CUDA_SUCCESS;
}

// The exchange reads and clears in one step, so of several threads asking at once a single one
// gets the fault.
CUresult take_pending(CUcontext c) {
  return static_cast<CUresult>(c->pending.exchange(0));
}

double device_time_ms(int device) {
  Driver& d = driver();
  if (d.virtual_clock) {
    std::lock_guard<std::mutex> lk(d.mu);
    return d.devices[device].clock_ms;
  }
  static const auto t0 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void advance_clock(int device, double ms) {
  Driver& d = driver();
  if (!d.virtual_clock) return;
  std::lock_guard<std::mutex> lk(d.mu);
  d.devices[device].clock_ms += ms;
}

// Takes no lock, so allocs must not change while the result is in use. The candidate is the entry
// with the greatest base not above p. Comparing differences avoids overflow in p + n: with base
// 0x1000 and size 0x100, p 0x10f0 fits n 0x10 but not 0x11.
const Allocation* find_alloc(uintptr_t p, size_t n) {
  Driver& d = driver();
  auto it = d.allocs.upper_bound(p);
  if (it == d.allocs.begin()) return nullptr;
  --it;
  const Allocation& a = it->second;
  if (p < a.base || p - a.base > a.size || n > a.size - (p - a.base)) return nullptr;
  return &a;
}

}  // namespace cudasim
