#include "cuda/device_ptr.h"

#include <cuda.h>

#include <stdexcept>
#include <string>

namespace orvane::cuda {

size_t checked_size(int64_t a, int64_t b, const char* op, const char* kind) {
  int64_t r = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r))
    throw std::invalid_argument(std::string(op) + ": " + kind + " overflows");
  return static_cast<size_t>(r);
}

void check_device_ptr(uint64_t p, size_t bytes, int dev_id, const char* what) {
  const std::string who = what ? what : "";
  if (p == 0) throw std::invalid_argument(who + ": null device pointer");
  const CUdeviceptr dp = static_cast<CUdeviceptr>(p);
  int ordinal = -1;
  if (cuPointerGetAttribute(&ordinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, dp) == CUDA_SUCCESS &&
      ordinal >= 0 && ordinal != dev_id)
    throw std::invalid_argument(who + ": pointer is on device " + std::to_string(ordinal) +
                                ", not on device " + std::to_string(dev_id));
  CUdeviceptr base = 0;
  size_t size = 0;
  if (cuMemGetAddressRange(&base, &size, dp) == CUDA_SUCCESS && dp >= base) {
    const uint64_t avail = static_cast<uint64_t>(base) + size - p;
    if (avail < bytes)
      throw std::invalid_argument(who + ": the buffer holds " + std::to_string(avail) +
                                  " bytes from the pointer, the call needs " +
                                  std::to_string(bytes));
  }
}

}  // namespace orvane::cuda
