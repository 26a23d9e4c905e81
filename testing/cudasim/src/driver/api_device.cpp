// Initialisation, devices and contexts.
#include <cstdio>
#include <cstring>
#include <string>

#include "../common/env.h"
#include "state.h"

using namespace cudasim;

namespace {

// Shared-memory and occupancy figures of the real parts of each capability.
void apply_capability(DeviceModel& m) {
  // Capability 8.6 becomes 86 and 10.0 becomes 100, which are the keys of the table below.
  const int cc = m.cc_major * 10 + m.cc_minor;
  struct Row { int cc, optin, per_sm, threads; };
  static const Row rows[] = {
      {70, 98304, 98304, 2048},  {72, 98304, 98304, 2048},   {75, 65536, 65536, 1024},
      {80, 166912, 167936, 2048}, {86, 101376, 102400, 1536}, {87, 166912, 167936, 2048},
      {89, 101376, 102400, 1536}, {90, 232448, 233472, 2048}, {100, 232448, 233472, 2048},
      {120, 101376, 102400, 1536},
  };
  // These values are set first and stay for a capability without a row: 6.1 gives 61, matches
  // nothing and keeps an opt-in limit of 49152.
  m.smem_optin = 49152;
  m.smem_per_sm = 65536;
  m.threads_per_sm = 2048;
  for (const Row& r : rows) {
    if (r.cc == cc) {
      m.smem_optin = r.optin;
      m.smem_per_sm = r.per_sm;
      m.threads_per_sm = r.threads;
    }
  }
}

// Accepts text such as "8.6" and writes the outputs only on success. The minor number is held to
// one digit, so major * 10 + minor cannot mix up two capabilities. An empty string fails, which is
// how an unset variable keeps the default.
bool parse_cc(const std::string& s, int* major, int* minor) {
  int a = 0, b = 0;
  char dot = 0;
  if (std::sscanf(s.c_str(), "%d%c%d", &a, &dot, &b) != 3 || dot != '.') return false;
  if (a < 3 || a > 20 || b < 0 || b > 9) return false;
  *major = a;
  *minor = b;
  return true;
}

// Takes strictly negative numbers down to -2^30. parse_bytes refuses a leading minus sign, so this
// is the way a negative opt-in size gets into the model.
bool parse_negative(const std::string& s, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || errno || *end || v >= 0 || v < -(1l << 30)) return false;
  *out = v;
  return true;
}

// Builds the device list from the environment, one model per ordinal. A count outside 0 to 64
// falls back to 1, while an explicit 0 gives an empty list, which cuInit reports as no device.
std::vector<DeviceModel> model_from_env() {
  const int n = static_cast<int>(env_long("CUDASIM_DEVICES", 1, 0, 64));
  const auto cc = env_list("CUDASIM_CC"), optin = env_list("CUDASIM_SMEM_OPTIN"),
             l2 = env_list("CUDASIM_L2"), mem = env_list("CUDASIM_MEM"),
             sms = env_list("CUDASIM_SMS");
  std::vector<DeviceModel> out;
  for (int i = 0; i < n; ++i) {
    DeviceModel m;
    m.ordinal = i;
    int a, b;
    // With the list unset, list_item returns an empty string, the parse fails and the capability
    // already in the model stays. a and b are read only after a successful parse.
    if (parse_cc(list_item(cc, i), &a, &b)) {
      m.cc_major = a;
      m.cc_minor = b;
    }
    // Must run after the capability is settled and before the opt-in override below, because it
    // overwrites smem_optin.
    apply_capability(m);
    uint64_t v;
    const std::string o = list_item(optin, i);
    long neg = 0;
    // An opt-in entry has three forms: "fail" makes the attribute query return an error, a size up
    // to 1 GiB such as "64K" sets 65536, and a negative number such as "-1" is reported as it is.
    // Other text leaves the figure of the capability.
    if (o == "fail") m.smem_optin_query_fails = true;
    else if (parse_bytes(o, &v) && v <= (1u << 30)) m.smem_optin = static_cast<int>(v);
    else if (parse_negative(o, &neg)) m.smem_optin = static_cast<int>(neg);
    if (parse_bytes(list_item(l2, i), &v) && v > 0 && v <= (1u << 30)) m.l2_bytes = static_cast<int>(v);
    if (parse_bytes(list_item(mem, i), &v) && v > 0) m.mem_total = v;
    // The count goes through the byte parser, so "1K" is accepted as 1024, the largest count
    // allowed.
    if (parse_bytes(list_item(sms, i), &v) && v > 0 && v <= 1024) m.sm_count = static_cast<int>(v);
    m.name = "cudasim device " + std::to_string(i) + " (sm_" + std::to_string(m.cc_major) +
             std::to_string(m.cc_minor) + ")";
    out.push_back(m);
  }
  return out;
}

// Common entry check of the device queries: driver initialised first, then ordinal in range. The
// result points into d.devices, so resizing that vector would invalidate it.
CUresult device_model(CUdevice dev, DeviceModel** out) {
  if (CUresult r = need_init()) return r;
  Driver& d = driver();
  if (dev < 0 || dev >= static_cast<int>(d.devices.size())) return CUDA_ERROR_INVALID_DEVICE;
  *out = &d.devices[dev];
  return CUDA_SUCCESS;
}

}  // namespace

extern "C" {

// The first successful call reads the environment and fixes the device list; later calls return at
// once and ignore changed variables. The lock keeps two threads from both building the list.
CUresult CUDAAPI cuInit(unsigned int flags) {
  if (flags != 0) return CUDA_ERROR_INVALID_VALUE;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  if (d.initialised) return CUDA_SUCCESS;
  d.devices = model_from_env();
  // initialised is still false here, so a later cuInit reads the environment again.
  if (d.devices.empty()) return CUDA_ERROR_NO_DEVICE;
  const char* vc = env_raw("CUDASIM_VIRTUAL_CLOCK");
  // A non-empty value other than "0" turns the virtual clock on; env_raw treats an empty variable
  // as unset.
  d.virtual_clock = vc && std::strcmp(vc, "0") != 0;
  for (size_t i = 0; i < d.devices.size(); ++i) {
    // One primary context per device, pushed in ordinal order, so that d.primary[i] belongs to
    // d.devices[i]. The functions below index both with the same number.
    CUctx_st* c = new CUctx_st;
    c->device = static_cast<int>(i);
    d.primary.push_back(c);
  }
  // Set last, once devices and contexts are both in place.
  d.initialised = true;
  return CUDA_SUCCESS;
}

// Needs no cuInit, unlike the device queries below.
CUresult CUDAAPI cuDriverGetVersion(int* version) {
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  *version = CUDA_VERSION;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetCount(int* count) {
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = need_init()) return r;
  *count = static_cast<int>(driver().devices.size());
  return CUDA_SUCCESS;
}

// The handle is the ordinal itself; device_model is called only for its checks.
CUresult CUDAAPI cuDeviceGet(CUdevice* device, int ordinal) {
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  DeviceModel* m;
  if (CUresult r = device_model(ordinal, &m)) return r;
  *device = ordinal;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceGetName(char* name, int len, CUdevice dev) {
  DeviceModel* m;
  if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  // A name longer than len - 1 characters is cut and still terminated, and the call succeeds.
  std::snprintf(name, static_cast<size_t>(len), "%s", m->name.c_str());
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceTotalMem(size_t* bytes, CUdevice dev) {
  DeviceModel* m;
  if (!bytes) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  *bytes = m->mem_total;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
  DeviceModel* m;
  if (!major || !minor) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  *major = m->cc_major;
  *minor = m->cc_minor;
  return CUDA_SUCCESS;
}

// Answers from the device model where the figure varies and from constants otherwise. The value is
// collected in v first, so *pi is left alone when an error is returned.
CUresult CUDAAPI cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  DeviceModel* m;
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  int v = 0;
  switch (attrib) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: v = 1024; break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: v = 64; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: v = 2147483647; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: v = 65535; break;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: v = 65535; break;
    // The plain per-block limit stays at 48 KB whatever the capability; the larger one is reported
    // by the opt-in attribute.
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: v = 49152; break;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: v = 65536; break;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: v = 32; break;
    case CU_DEVICE_ATTRIBUTE_MAX_PITCH: v = 2147483647; break;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK: v = 65536; break;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR: v = 65536; break;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: v = 1500000; break;
    case CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE: v = 7000000; break;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH: v = 256; break;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: v = 512; break;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: v = m->sm_count; break;
    case CU_DEVICE_ATTRIBUTE_KERNEL_EXEC_TIMEOUT: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_INTEGRATED: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_CAN_MAP_HOST_MEMORY: v = 1; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_MODE: v = CU_COMPUTEMODE_DEFAULT; break;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: v = 1; break;
    case CU_DEVICE_ATTRIBUTE_ECC_ENABLED: v = 0; break;
    // Starts at 1 for ordinal 0. Device and domain ids are fixed at 0, so the bus id alone tells
    // the devices apart.
    case CU_DEVICE_ATTRIBUTE_PCI_BUS_ID: v = m->ordinal + 1; break;
    case CU_DEVICE_ATTRIBUTE_PCI_DEVICE_ID: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_PCI_DOMAIN_ID: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: v = m->l2_bytes; break;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: v = m->threads_per_sm; break;
    case CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT: v = 2; break;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: v = 1; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: v = m->cc_major; break;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: v = m->cc_minor; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR: v = m->smem_per_sm; break;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN:
      // Set by "fail" in CUDASIM_SMEM_OPTIN, so that callers can be run against a driver that
      // cannot answer this query.
      if (m->smem_optin_query_fails) return CUDA_ERROR_NOT_SUPPORTED;
      v = m->smem_optin;
      break;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR: v = 16; break;
    case CU_DEVICE_ATTRIBUTE_MANAGED_MEMORY: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_COOPERATIVE_LAUNCH: v = 0; break;
    case CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK: v = 1024; break;
    default:
      // Only numbers outside the range of the enum are refused; one inside it without a case
      // succeeds with 0.
      if (attrib <= 0 || attrib >= CU_DEVICE_ATTRIBUTE_MAX) return CUDA_ERROR_INVALID_VALUE;
      v = 0;  // known to the driver, not modelled
  }
  *pi = v;
  return CUDA_SUCCESS;
}

// Hands out the context made by cuInit, the same one on each call, and counts the holders. The
// count decides what cuDevicePrimaryCtxGetState reports as active.
CUresult CUDAAPI cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  DeviceModel* m;
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  d.primary[dev]->retain++;
  *pctx = d.primary[dev];
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxRelease(CUdevice dev) {
  DeviceModel* m;
  if (CUresult r = device_model(dev, &m)) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  // The count never drops below zero: one release more than there were retains is an error.
  if (d.primary[dev]->retain <= 0) return CUDA_ERROR_INVALID_CONTEXT;
  // The context and its memory outlive the last release: nothing here
  // depends on tearing them down.
  d.primary[dev]->retain--;
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  DeviceModel* m;
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = device_model(dev, &m)) return r;
  Driver& d = driver();
  std::lock_guard<std::mutex> lk(d.mu);
  *flags = 0;
  *active = d.primary[dev]->retain > 0;
  return CUDA_SUCCESS;
}

// Accepts the primary contexts made by cuInit, whether retained or not. A null context skips the
// lookup and is passed on as the new current context.
CUresult CUDAAPI cuCtxSetCurrent(CUcontext ctx) {
  if (CUresult r = need_init()) return r;
  if (ctx) {
    Driver& d = driver();
    bool known = false;
    for (CUctx_st* c : d.primary) known = known || c == ctx;
    if (!known) return CUDA_ERROR_INVALID_CONTEXT;
  }
  set_current_ctx(ctx);
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetCurrent(CUcontext* pctx) {
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = need_init()) return r;
  *pctx = current_ctx();
  return CUDA_SUCCESS;
}

CUresult CUDAAPI cuCtxGetDevice(CUdevice* device) {
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  *device = c->device;
  return CUDA_SUCCESS;
}

// cuLaunchKernel runs the grid before it returns, so there is nothing to wait for here. What
// remains is to hand over a fault that an earlier launch stored in the context.
CUresult CUDAAPI cuCtxSynchronize(void) {
  CUcontext c;
  if (CUresult r = need_ctx(&c)) return r;
  return take_pending(c);
}

// Gives the same number for any context; ctx is not looked at.
CUresult CUDAAPI cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  if (CUresult r = need_init()) return r;
  (void)ctx;
  *version = 3020;
  return CUDA_SUCCESS;
}

}  // extern "C"

extern "C" {

// Private tables of the real driver; there are none here. NVRTC asks for
// one when a driver is present and copes with the refusal.
CUresult CUDAAPI cuGetExportTable(const void** table, const CUuuid* id) {
  (void)id;
  // Clears the caller's pointer, so that it cannot be taken for a table after the refusal.
  if (table) *table = nullptr;
  return CUDA_ERROR_NOT_FOUND;
}

}  // extern "C"
