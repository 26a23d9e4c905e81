// Kernel launches, with the checks a real device makes.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "executor.h"
#include "state.h"

using namespace cudasim;

namespace {

std::mutex g_fault_mu;
std::string g_last_fault;

// Kernel parameters packed in one buffer, each at its natural alignment.
bool unpack_extra(void** extra, const KernelInfo& k, std::vector<void*>* out) {
  char* buf = nullptr;
  size_t size = 0;
  bool have_size = false;
  for (void** e = extra; *e != CU_LAUNCH_PARAM_END; e += 2) {
    if (e[0] == CU_LAUNCH_PARAM_BUFFER_POINTER) buf = static_cast<char*>(e[1]);
    else if (e[0] == CU_LAUNCH_PARAM_BUFFER_SIZE) {
      size = *static_cast<size_t*>(e[1]);
      have_size = true;
    } else return false;
  }
  if (!buf || !have_size) return false;
  size_t off = 0;
  for (int i = 0; i < k.param_count; ++i) {
    off = (off + k.param_aligns[i] - 1) / k.param_aligns[i] * k.param_aligns[i];
    if (off + k.param_sizes[i] > size) return false;
    out->push_back(buf + off);
    off += k.param_sizes[i];
  }
  return true;
}

}  // namespace

extern "C" {

CUresult CUDAAPI cuLaunchKernel(CUfunction f, unsigned int gx, unsigned int gy, unsigned int gz,
                                unsigned int bx, unsigned int by, unsigned int bz,
                                unsigned int sharedMemBytes, CUstream hStream, void** kernelParams,
                                void** extra) {
  CUcontext c;
  if (CUresult r = stream_ctx(hStream, &c)) return r;
  {
    Driver& d = driver();
    std::lock_guard<std::mutex> lk(d.mu);
    if (!d.functions.count(f)) return CUDA_ERROR_INVALID_HANDLE;
  }
  if (f->mod->ctx != c) return CUDA_ERROR_INVALID_HANDLE;
  if (gx == 0 || gy == 0 || gz == 0 || gx > 2147483647u || gy > 65535 || gz > 65535)
    return CUDA_ERROR_INVALID_VALUE;
  if (bx == 0 || by == 0 || bz == 0 || bx > 1024 || by > 1024 || bz > 64)
    return CUDA_ERROR_INVALID_VALUE;
  const unsigned long threads = static_cast<unsigned long>(bx) * by * bz;
  if (threads > 1024) return CUDA_ERROR_INVALID_VALUE;
  if (threads > static_cast<unsigned long>(f->max_threads)) return CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES;
  if (sharedMemBytes > static_cast<unsigned>(f->max_dyn_smem)) return CUDA_ERROR_INVALID_VALUE;
  const KernelInfo& k = *f->info;
  std::vector<void*> packed;
  if (kernelParams && extra) return CUDA_ERROR_INVALID_VALUE;
  if (extra) {
    if (!unpack_extra(extra, k, &packed)) return CUDA_ERROR_INVALID_VALUE;
    kernelParams = packed.data();
  } else if (!kernelParams && k.param_count > 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  GridLaunch g{f, Dim{gx, gy, gz}, Dim{bx, by, bz}, sharedMemBytes, kernelParams};
  std::string message;
  const CUresult r = run_grid(g, &message);
  // Modelled cost on the virtual clock: 2 us per launch and 1 ns per thread.
  advance_clock(c->device, 0.002 + 1e-6 * static_cast<double>(threads) * gx * gy * gz);
  if (r != CUDA_SUCCESS) {
    std::fprintf(stderr, "cudasim: %s\n", message.c_str());
    {
      std::lock_guard<std::mutex> lk(g_fault_mu);
      g_last_fault = message;
    }
    // A fault of a running kernel comes back from the next call that waits
    // for the work, as on a device.
    int expected = 0;
    c->pending.compare_exchange_strong(expected, static_cast<int>(r));
  }
  return CUDA_SUCCESS;
}

// Stand-in only: the description of the last kernel fault, for tests.
__attribute__((visibility("default"))) const char* cudasimLastFault(void) {
  static thread_local std::string copy;
  std::lock_guard<std::mutex> lk(g_fault_mu);
  copy = g_last_fault;
  return copy.c_str();
}

}  // extern "C"
