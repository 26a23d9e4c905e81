/*
 * Probes the driver once, keeps one retained primary context per device ordinal, and launches
 * kernels with their limits checked first. The probe result and the context map are shared by all
 * threads and are touched only under g_mu. launch neither locks nor selects a context, so the
 * launching thread needs ensure_context to have run on it first.
 */
#include "cuda/context.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

namespace orvane::cuda {

std::recursive_mutex g_mu;

namespace {

int& probe_state() {
  static int state = -1;  // -1 not probed, then 0 or 1 for the process
  return state;
}

// Caller holds g_mu.
bool probe_locked() {
  int& s = probe_state();
  if (s < 0) {
    int count = 0;
    // The tests stop at the first failure, and a failure is stored as 0, so later calls do not try
    // cuInit again.
    s = (cuInit(0) == CUDA_SUCCESS && cuDeviceGetCount(&count) == CUDA_SUCCESS && count > 0) ? 1 : 0;
  }
  return s == 1;
}

}  // namespace

bool cuda_available() {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  return probe_locked();
}

CUdevice ensure_context(int dev_id) {
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  if (!probe_locked()) throw std::runtime_error("no CUDA device available");
  static std::unordered_map<int, std::pair<CUdevice, CUcontext>> ctxs;
  auto it = ctxs.find(dev_id);
  if (it == ctxs.end()) {
    CUdevice dev = 0;
    ORVANE_CHECK(cuDeviceGet(&dev, dev_id));
    CUcontext ctx = nullptr;
    ORVANE_CHECK(cuDevicePrimaryCtxRetain(&ctx, dev));
    // An entry is added only after both driver calls succeeded, so a device that failed is tried
    // afresh next time, while a known one is not retained twice.
    it = ctxs.emplace(dev_id, std::make_pair(dev, ctx)).first;
  }
  // Needed on a map hit too: the current context belongs to the thread, and this thread may not
  // have used the device yet.
  ORVANE_CHECK(cuCtxSetCurrent(it->second.second));
  return it->second.first;
}

int device_smem_cap(CUdevice dev) {
  int v = 0;
  if (cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, dev) !=
          CUDA_SUCCESS ||
      v < 1)
    return kStaticSmemLimit;
  return v;
}

void require_smem(size_t need, CUdevice dev, const char* what) {
  const uint64_t cap = static_cast<uint64_t>(device_smem_cap(dev));
  if (static_cast<uint64_t>(need) > cap)
    throw std::invalid_argument(std::string(what ? what : "") +
                                " exceeds the device shared-memory limit");
}

void launch(CUfunction fn, unsigned gx, unsigned gy, unsigned block, unsigned shared, void** args,
            const char* name, CUstream stream) {
  const std::string who = name ? name : "";
  if (gy > kMaxGridY) throw std::runtime_error(who + ": batch exceeds grid.y limit");
  // 49152 bytes launch without opting in; 49153 must ask. The INT32_MAX test comes first because
  // the attribute takes an int, and a larger value would not survive the cast.
  if (shared > static_cast<unsigned>(kStaticSmemLimit)) {
    // Opting in is per function and not remembered: asked before every launch.
    if (shared > static_cast<unsigned>(INT32_MAX) ||
        cuFuncSetAttribute(fn, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                           static_cast<int>(shared)) != CUDA_SUCCESS)
      throw std::runtime_error(who + ": shared memory exceeds the device limit");
  }
  ORVANE_CHECK_CTX(cuLaunchKernel(fn, gx, gy, 1, block, 1, 1, shared, stream, args, nullptr), name);
}

void launch(CUfunction fn, unsigned gx, unsigned gy, unsigned shared, void** args, const char* name,
            CUstream stream) {
  launch(fn, gx, gy, kEltwiseBlock, shared, args, name, stream);
}

}  // namespace orvane::cuda
