// The lowest layer of the GPU runtime: the module mutex, the driver probe,
// primary contexts per device, the shared-memory limit and kernel launches.
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cuda/check.h"

namespace orvane::cuda {

// One recursive mutex for contexts, kernel caches and device tables: their
// holders call one another.  The device pool has its own mutex, taken after
// this one and never before it.
extern std::recursive_mutex g_mu;

constexpr unsigned kMaxGridY = 65535;
constexpr int kStaticSmemLimit = 49152;
constexpr unsigned kEltwiseBlock = 256;

// Driver initialised and at least one device; probed once per process.
bool cuda_available();

// Makes the primary context of device `dev_id` current on this thread and
// returns the device handle; "no CUDA device available" when the probe failed.
CUdevice ensure_context(int dev_id);

// Largest dynamic shared memory per block after opting in (49152 when the
// query fails or reports nothing usable).
int device_smem_cap(CUdevice dev);

// std::invalid_argument `what` + " exceeds the device shared-memory limit"
// when `need` is above device_smem_cap(dev).
void require_smem(size_t need, CUdevice dev, const char* what);

// Launches fn on grid (gx, gy, 1) with (block, 1, 1) threads and `shared`
// bytes of dynamic shared memory on `stream`; asynchronous.
void launch(CUfunction fn, unsigned gx, unsigned gy, unsigned block, unsigned shared, void** args,
            const char* name, CUstream stream);

// The element-wise form: kEltwiseBlock threads per block.
void launch(CUfunction fn, unsigned gx, unsigned gy, unsigned shared, void** args, const char* name,
            CUstream stream);

}  // namespace orvane::cuda
