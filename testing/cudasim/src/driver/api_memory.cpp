// Device memory: host mappings with guard pages, filled with NaN bytes so
// that reads of unwritten memory show up in results.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "state.h"

using namespace cudasim;

namespace {

// Successful allocations since cuInit, for tests that a call allocated
// nothing before it refused.
std::atomic<unsigned long long> g_allocs{0};

constexpr size_t kAlign = 256;  // the device's allocation alignment
// Four such bytes read as a float, or eight as a double, are a NaN; as a signed integer they are
// -1.
constexpr unsigned char kNaNByte = 0xff;

// The static is set on the first call, so sysconf is asked once.
size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

// round_up(300, 256) is 555 / 256 * 256 = 512. The sum must not overflow, which cuMemAlloc ensures
// by limiting the size beforehand.
size_t round_up(size_t n, size_t a) { return (n + a - 1) / a * a; }

// Cost of moving n bytes on the virtual clock: 1 us plus 10 GB/s.
double copy_cost_ms(size_t n) { return 0.001 + static_cast<double>(n) / 1e7; }

// Takes d.mu itself, so a caller must not already hold it: the mutex is not recursive.
bool device_range(CUdeviceptr p, size_t n) {
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  return find_alloc(static_cast<uintptr_t>(p), n) != nullptr;
}

// Checks of a copy or fill: a stream of the current context, no fault
// pending for synchronous calls, device ranges inside allocations.
CUresult begin_op(CUstream s, bool sync, CUcontext* ctx) {
  if (CUresult r = stream_ctx(s, ctx)) return r;
  // An asynchronous call goes ahead and leaves a pending fault for a later call that waits.
  if (sync) {
    if (CUresult r = take_pending(*ctx)) return r;
  }
  return CUDA_SUCCESS;
}

// Device addresses are host addresses here, so one memmove serves every direction; the flags only
// say which sides must lie inside an allocation. The bytes have moved when the function returns,
// for asynchronous calls too.
CUresult copy(void* dst, const void* src, size_t n, bool dst_dev, bool src_dev, CUstream s,
              bool sync) {
  CUcontext c;
  if (CUresult r = begin_op(s, sync, &c)) return r;
  if (n && dst_dev && !device_range(reinterpret_cast<CUdeviceptr>(dst), n)) return CUDA_ERROR_INVALID_VALUE;
  if (n && src_dev && !device_range(reinterpret_cast<CUdeviceptr>(src), n)) return CUDA_ERROR_INVALID_VALUE;
  // Device-to-device ranges may overlap, hence memmove. A zero length skips the range checks and
  // the move, so null pointers are accepted then.
  if (n) std::memmove(dst, src, n);
  // Ten million bytes cost 0.001 + 1 = 1.001 ms; an empty copy still costs the fixed 0.001 ms.
  advance_clock(c->device, copy_cost_ms(n));
  return CUDA_SUCCESS;
}

// The type of v sets the element width, and count is in elements, not bytes.
template <class T>
CUresult fill(CUdeviceptr dst, T v, size_t count, CUstream s, bool sync) {
  CUcontext c;
  if (CUresult r = begin_op(s, sync, &c)) return r;
  if (dst % sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  // Without this, 2^62 four-byte elements would wrap to a length of 0 in the range check below,
  // while the loop would still write them.
  if (count > SIZE_MAX / sizeof(T)) return CUDA_ERROR_INVALID_VALUE;
  if (count && !device_range(dst, count * sizeof(T))) return CUDA_ERROR_INVALID_VALUE;
  T* p = reinterpret_cast<T*>(dst);
  if (sizeof(T) == 1) {
    std::memset(p, static_cast<int>(v), count);
  } else {
    for (size_t i = 0; i < count; ++i) p[i] = v;
  }
  advance_clock(c->device, copy_cost_ms(count * sizeof(T)));
  return CUDA_SUCCESS;
}

// Where one side of a 2-D copy lives; unified addresses are device memory
// when an allocation holds them.
bool side(CUmemorytype t, const void* host, CUdeviceptr dev, CUdeviceptr* out) {
  // Returns true for device memory, which the caller must then range-check; *out receives the
  // address in either case.
  if (t == CU_MEMORYTYPE_HOST) {
    *out = reinterpret_cast<CUdeviceptr>(host);
    return false;
  }
  *out = dev;
  if (t == CU_MEMORYTYPE_DEVICE) return true;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  // One byte is enough to tell whether the address belongs to an allocation; copy_2d checks the
  // full span afterwards.
  return find_alloc(static_cast<uintptr_t>(dev), 1) != nullptr;
}

CUresult copy_2d(const CUDA_MEMCPY2D* m, CUstream s, bool sync) {
  if (!m) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  // Comes before the test for an empty copy, so a synchronous call reports a pending fault even
  // when it has nothing to move.
  if (CUresult r = begin_op(s, sync, &c)) return r;
  if (m->srcMemoryType == CU_MEMORYTYPE_ARRAY || m->dstMemoryType == CU_MEMORYTYPE_ARRAY)
    return CUDA_ERROR_NOT_SUPPORTED;
  const size_t w = m->WidthInBytes, h = m->Height;
  if (w == 0 || h == 0) return CUDA_SUCCESS;
  // Pitches matter only from the second row on, so a single row may come with a pitch of 0.
  if (h > 1 && (m->srcPitch < w || m->dstPitch < w)) return CUDA_ERROR_INVALID_VALUE;
  CUdeviceptr sp, dp;
  const bool sdev = side(m->srcMemoryType, m->srcHost, m->srcDevice, &sp);
  const bool ddev = side(m->dstMemoryType, m->dstHost, m->dstDevice, &dp);
  // Offsets are added after side has classified the start address given by the caller.
  sp += m->srcY * m->srcPitch + m->srcXInBytes;
  dp += m->dstY * m->dstPitch + m->dstXInBytes;
  // The last row counts with its width and not its pitch: 3 rows of 100 bytes at pitch 512 span 2
  // * 512 + 100 = 1124 bytes. A block that ends right after the last row is thus accepted.
  const size_t sspan = (h - 1) * m->srcPitch + w, dspan = (h - 1) * m->dstPitch + w;
  if (sdev && !device_range(sp, sspan)) return CUDA_ERROR_INVALID_VALUE;
  if (ddev && !device_range(dp, dspan)) return CUDA_ERROR_INVALID_VALUE;
  // Row by row, so the padding between rows of the destination keeps its contents.
  for (size_t y = 0; y < h; ++y)
    std::memmove(reinterpret_cast<char*>(dp + y * m->dstPitch),
                 reinterpret_cast<const char*>(sp + y * m->srcPitch), w);
  advance_clock(c->device, copy_cost_ms(w * h));
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

// Charges the device first, then maps, fills and finally registers the block. Each failure after
// the charge has to give it back.
CUresult CUDAAPI cuMemAlloc(CUdeviceptr* dptr, size_t bytesize) {
  if (!dptr) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  if (bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  // Also keeps the rounding and the guard pages added below from overflowing.
  if (bytesize > (size_t(1) << 48)) return CUDA_ERROR_OUT_OF_MEMORY;
  const size_t page = page_size();
  const size_t data = round_up(bytesize, page);
  // Accounting follows the device's alignment and not the host's pages: 1 byte is charged as 256,
  // although at least three pages are mapped.
  const uint64_t charge = round_up(bytesize, kAlign);
  Driver& d = driver();
  {
    // Check and charge happen under one lock, so two threads cannot both take the last free
    // memory. The lock is dropped before the slow mapping and filling.
    std::lock_guard<std::mutex> lk(d.mu);
    DeviceModel& m = d.devices[c->device];
    if (charge > m.mem_total - m.mem_used) return CUDA_ERROR_OUT_OF_MEMORY;
    m.mem_used += charge;
  }
  // One guard page on each side: with 4096-byte pages, 5000 bytes need 8192 of data and a mapping
  // of 16384.
  const size_t map_size = data + 2 * page;
  // The whole mapping starts without access and only the middle is opened below, which leaves the
  // outer pages as guards.
  void* map = mmap(nullptr, map_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  char* body = map == MAP_FAILED ? nullptr : static_cast<char*>(map) + page;
  if (!body || mprotect(body, data, PROT_READ | PROT_WRITE) != 0) {
    if (body) munmap(map, map_size);
    std::lock_guard<std::mutex> lk(d.mu);
    d.devices[c->device].mem_used -= charge;
    return CUDA_ERROR_OUT_OF_MEMORY;
  }
  std::memset(body, kNaNByte, data);
  // The block ends as close to the trailing guard page as the alignment
  // allows, so overruns fault.
  Allocation a;
  // For 1000 bytes in a 4096-byte page the offset is 3096, rounded down to 3072. The block then
  // ends at 4072, 24 bytes before the guard page; the gap is at most 255 bytes.
  a.base = (reinterpret_cast<uintptr_t>(body) + data - bytesize) & ~uintptr_t(kAlign - 1);
  a.size = bytesize;
  // base usually lies inside the mapping, so its start and size are kept for munmap.
  a.map = reinterpret_cast<uintptr_t>(map);
  a.map_size = map_size;
  a.ctx = c;
  a.charged = charge;
  // The block is entered only when mapped and filled, so a range check in another thread cannot
  // find it half built.
  std::lock_guard<std::mutex> lk(d.mu);
  d.allocs[a.base] = a;
  *dptr = a.base;
  // Counts successes only. Relaxed order suffices because no other data is published through the
  // counter.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return CUDA_SUCCESS;
}

// Stand-in only: how many allocations cuMemAlloc has made, for tests.
__attribute__((visibility("default"))) unsigned long long cudasimAllocCount(void) {
  // Frees do not lower this number, so a test compares the values before and after a call.
  return g_allocs.load(std::memory_order_relaxed);
}

// Accepts only the exact address that cuMemAlloc returned, or 0, which does nothing. A second free
// of the same block finds no entry and is refused.
CUresult CUDAAPI cuMemFree(CUdeviceptr dptr) {
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  if (dptr == 0) return CUDA_SUCCESS;
  Driver& d = driver();
  Allocation a;
  {
    std::lock_guard<std::mutex> lk(d.mu);
    auto it = d.allocs.find(static_cast<uintptr_t>(dptr));
    if (it == d.allocs.end()) return CUDA_ERROR_INVALID_VALUE;
    // Copied before the erase, which destroys the entry; the mapping is still needed after the
    // lock is released.
    a = it->second;
    d.allocs.erase(it);
    // The charge goes back to the device that owns the block, which need not be that of the
    // current context.
    d.devices[a.ctx->device].mem_used -= a.charged;
  }
  munmap(reinterpret_cast<void*>(a.map), a.map_size);  // later use faults
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuMemGetInfo(size_t* free, size_t* total) {
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  // Free memory follows the charges, so it falls in steps of 256 bytes.
  const DeviceModel& m = d.devices[c->device];
  *free = m.mem_total - m.mem_used;
  *total = m.mem_total;
  return CUDA_SUCCESS;
}

// Takes an address anywhere inside a block. Either output may be null, and no current context is
// needed.
CUresult CUDAAPI cuMemGetAddressRange(CUdeviceptr* pbase, size_t* psize, CUdeviceptr dptr) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  const Allocation* a = find_alloc(static_cast<uintptr_t>(dptr), 1);
  if (!a) return CUDA_ERROR_NOT_FOUND;
  if (pbase) *pbase = a->base;
  if (psize) *psize = a->size;
  return CUDA_SUCCESS;
}

// The attribute decides the type written through data, so the caller's variable must have that
// type and width.
CUresult CUDAAPI cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr) {
  if (!data) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  const Allocation* a = find_alloc(static_cast<uintptr_t>(ptr), 1);
  if (!a) return CUDA_ERROR_INVALID_VALUE;
  switch (attribute) {
    case CU_POINTER_ATTRIBUTE_CONTEXT: *static_cast<CUcontext*>(data) = a->ctx; break;
    case CU_POINTER_ATTRIBUTE_MEMORY_TYPE: *static_cast<unsigned*>(data) = CU_MEMORYTYPE_DEVICE; break;
    case CU_POINTER_ATTRIBUTE_DEVICE_POINTER: *static_cast<CUdeviceptr*>(data) = ptr; break;
    case CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL: *static_cast<int*>(data) = a->ctx->device; break;
    case CU_POINTER_ATTRIBUTE_RANGE_START_ADDR: *static_cast<CUdeviceptr*>(data) = a->base; break;
    case CU_POINTER_ATTRIBUTE_RANGE_SIZE: *static_cast<size_t*>(data) = a->size; break;
    case CU_POINTER_ATTRIBUTE_IS_MANAGED: *static_cast<unsigned*>(data) = 0; break;
    case CU_POINTER_ATTRIBUTE_MAPPED: *static_cast<int*>(data) = 1; break;
    // The base address serves as the id: it is distinct among live blocks, but a later block may
    // get it again.
    case CU_POINTER_ATTRIBUTE_BUFFER_ID: *static_cast<unsigned long long*>(data) = a->base; break;
    default: return CUDA_ERROR_INVALID_VALUE;
  }
  return CUDA_SUCCESS;
}

// The synchronous forms pass a null stream and sync = true, so a pending fault is returned in
// place of the copy.
CUresult CUDAAPI cuMemcpyHtoD(CUdeviceptr dst, const void* src, size_t n) {
  return copy(reinterpret_cast<void*>(dst), src, n, true, false, nullptr, true);
}
CUresult CUDAAPI cuMemcpyDtoH(void* dst, CUdeviceptr src, size_t n) {
  return copy(dst, reinterpret_cast<const void*>(src), n, false, true, nullptr, true);
}
CUresult CUDAAPI cuMemcpyDtoD(CUdeviceptr dst, CUdeviceptr src, size_t n) {
  return copy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n, true, true, nullptr, true);
}
// The Async forms differ in using the caller's stream and in not collecting a pending fault.
CUresult CUDAAPI cuMemcpyHtoDAsync(CUdeviceptr dst, const void* src, size_t n, CUstream s) {
  return copy(reinterpret_cast<void*>(dst), src, n, true, false, s, false);
}
CUresult CUDAAPI cuMemcpyDtoHAsync(void* dst, CUdeviceptr src, size_t n, CUstream s) {
  return copy(dst, reinterpret_cast<const void*>(src), n, false, true, s, false);
}
CUresult CUDAAPI cuMemcpyDtoDAsync(CUdeviceptr dst, CUdeviceptr src, size_t n, CUstream s) {
  return copy(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n, true, true, s, false);
}
CUresult CUDAAPI cuMemcpy2D(const CUDA_MEMCPY2D* m) { return copy_2d(m, nullptr, true); }
// Shares the path of cuMemcpy2D, since the row copies have no alignment rule.
CUresult CUDAAPI cuMemcpy2DUnaligned(const CUDA_MEMCPY2D* m) { return copy_2d(m, nullptr, true); }
CUresult CUDAAPI cuMemcpy2DAsync(const CUDA_MEMCPY2D* m, CUstream s) { return copy_2d(m, s, false); }

// fill takes its width from the type of v: 1, 2 and 4 bytes in these three.
CUresult CUDAAPI cuMemsetD8(CUdeviceptr d, unsigned char v, size_t n) { return fill(d, v, n, nullptr, true); }
CUresult CUDAAPI cuMemsetD16(CUdeviceptr d, unsigned short v, size_t n) { return fill(d, v, n, nullptr, true); }
CUresult CUDAAPI cuMemsetD32(CUdeviceptr d, unsigned int v, size_t n) { return fill(d, v, n, nullptr, true); }
CUresult CUDAAPI cuMemsetD8Async(CUdeviceptr d, unsigned char v, size_t n, CUstream s) {
  return fill(d, v, n, s, false);
}
CUresult CUDAAPI cuMemsetD16Async(CUdeviceptr d, unsigned short v, size_t n, CUstream s) {
  return fill(d, v, n, s, false);
}
CUresult CUDAAPI cuMemsetD32Async(CUdeviceptr d, unsigned int v, size_t n, CUstream s) {
  return fill(d, v, n, s, false);
}

}  // extern "C"
