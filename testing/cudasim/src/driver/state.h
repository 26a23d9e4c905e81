// Shared state of the stand-in driver: the device model, contexts, and the
// registries that tell live handles from stale ones.
#pragma once
#include <cuda.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cudasim_abi.h"

namespace cudasim {

struct DeviceModel {
  int ordinal = 0;
  int cc_major = 8, cc_minor = 6;
  int smem_optin = 101376;
  bool smem_optin_query_fails = false;  // lets callers test their fallback
  int smem_per_sm = 102400;
  int l2_bytes = 4 << 20;
  int sm_count = 16;
  int threads_per_sm = 1536;
  uint64_t mem_total = 4ull << 30;
  uint64_t mem_used = 0;  // guarded by Driver::mu
  double clock_ms = 0;    // virtual clock, guarded by Driver::mu
  std::string name;
};

}  // namespace cudasim

struct CUctx_st {
  int device = 0;
  int retain = 0;  // primary context retain count
  std::atomic<int> pending{0};  // fault of earlier work, reported at the next synchronisation
};

struct CUstream_st {
  CUcontext ctx = nullptr;
  unsigned flags = 0;
};

struct CUevent_st {
  CUcontext ctx = nullptr;
  unsigned flags = 0;
  bool recorded = false;
  double time_ms = 0;
};

struct CUfunc_st;

struct CUmod_st {
  CUcontext ctx = nullptr;
  void* handle = nullptr;  // dlopen handle of the kernel object
  int memfd = -1;
  size_t tls_modid = 0;
  size_t static_smem = 0;  // the object's thread-local block: its __shared__ variables
  int arch = 0;
  std::map<std::string, CUfunc_st*> functions;
};

struct CUfunc_st {
  CUmod_st* mod = nullptr;
  const cudasim::KernelInfo* info = nullptr;
  int max_threads = 1024;
  int max_dyn_smem = 0;
};

namespace cudasim {

struct Allocation {
  uintptr_t base = 0;
  size_t size = 0;
  uintptr_t map = 0;  // whole mapping, guard pages included
  size_t map_size = 0;
  CUcontext ctx = nullptr;
  uint64_t charged = 0;
};

struct Driver {
  std::mutex mu;
  bool initialised = false;
  std::vector<DeviceModel> devices;
  std::vector<CUctx_st*> primary;  // one per device, made at cuInit
  std::map<uintptr_t, Allocation> allocs;
  std::set<CUstream> streams;
  std::set<CUevent> events;
  std::set<CUmodule> modules;
  std::set<CUfunction> functions;
  bool virtual_clock = false;
};

Driver& driver();

// The calling thread's current context, or null.
CUcontext current_ctx();
void set_current_ctx(CUcontext c);

// Common entry checks: driver initialised and a context current.
CUresult need_init();
CUresult need_ctx(CUcontext* out);

// Driver initialised and h a live handle of the registry `reg` (a member of
// Driver such as &Driver::events).
template <class H>
CUresult live_handle(std::set<H> Driver::*reg, H h) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  return (d.*reg).count(h) ? CUDA_SUCCESS : CUDA_ERROR_INVALID_HANDLE;
}

// Resolves a stream argument to its context; the null and the special
// default streams mean the current context.
CUresult stream_ctx(CUstream s, CUcontext* out);

// Report and clear a fault of earlier work on the context.
CUresult take_pending(CUcontext c);

// Time of the device's clock in milliseconds; with the virtual clock it
// advances only by the modelled cost of the work.
double device_time_ms(int device);
void advance_clock(int device, double ms);

// Finds the allocation holding [p, p + n); null when there is none.
const Allocation* find_alloc(uintptr_t p, size_t n);

}  // namespace cudasim
