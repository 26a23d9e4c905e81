// A transform length, real or complex, and a device, fixed once, for
// repeated FFTs on device memory the caller owns. The plan holds no device
// resources: kernels, tables and launch records live in the drivers.
#pragma once
#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace orvane::cuda {

class FFTPlan {
 public:
  // "n must be >= 1" below 1; the device is the number after the first ':'
  // of `device` (0 without one). Makes the device's context current.
  FFTPlan(long n, bool real, const std::string& device);

  // prec 2 double, 0 half I/O in single precision, any other single.
  void run_ptr(uintptr_t x, uintptr_t out, int64_t B, bool inverse, int prec, uintptr_t stream) const;
  // n/2 + 1 for a real plan, else n.
  int bins() const { return real_ ? n_ / 2 + 1 : n_; }
  pybind11::dict config() const;
  int device() const { return dev_id_; }

 private:
  int32_t n_ = 0;
  bool real_ = false;
  int32_t dev_id_ = 0;
};

}  // namespace orvane::cuda
