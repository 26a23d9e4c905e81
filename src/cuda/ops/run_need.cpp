/*
 * Checks counted memory against the machine, host first, so an oversized host need is refused
 * before device work.
 */
#include "cuda/ops/run_need.h"

#include "cuda/context.h"
#include "cuda/device_pool.h"

namespace orvane::cuda {

CUdevice RunNeed::check() const {
  host.check();
  const CUdevice dev = ensure_context(0);
  check_device_need(device);
  return dev;
}

void RunNeed::check_current() const { check_host_and_device_need(host, device); }

}  // namespace orvane::cuda
