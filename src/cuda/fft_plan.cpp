/*
 * Settles the length, the real flag and the device once, as checked fields, so that run_ptr only
 * picks the complex or the real driver and passes them on with the caller's pointers, batch and
 * stream.
 */
#include "cuda/fft_plan.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "cuda/context.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/real_fft.h"

namespace orvane::cuda {

namespace {

int parse_device(const std::string& device) {
  const size_t colon = device.find(':');
  if (colon == std::string::npos) return 0;
  const std::string digits = device.substr(colon + 1);
  char* end = nullptr;
  errno = 0;
  // strtol stops at the first character that is not a digit: "cuda:1x" gives 1, while "cuda:" and
  // "cuda:x" give 0.
  const long v = std::strtol(digits.c_str(), &end, 10);
  if (end == digits.c_str()) return 0;
  // Where long has 64 bits, 3000000000 parses without ERANGE, so the int limits must be tested
  // before the cast.
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN)
    throw std::invalid_argument("FFTPlan: device ordinal out of range: " + device);
  return static_cast<int>(v);
}

}  // namespace

FFTPlan::FFTPlan(long n, bool real, const std::string& device) : real_(real) {
  if (n < 1) throw std::invalid_argument("n must be >= 1");
  // A length that does not fit 32 bits would be truncated to another one.
  if (n > INT32_MAX) throw std::invalid_argument("n must be <= 2147483647");
  n_ = static_cast<int32_t>(n);
  dev_id_ = parse_device(device);
  ensure_context(dev_id_);
}

void FFTPlan::run_ptr(uintptr_t x, uintptr_t out, int64_t B, bool inverse, int prec, uintptr_t stream) const {
  if (!real_) {
    fft_raw(x, out, B, n_, inverse, prec, dev_id_, stream);
  } else {
    real_fft_raw(x, out, B, n_, inverse, prec, dev_id_, stream);
  }
}

pybind11::dict FFTPlan::config() const {
  pybind11::dict d;
  d["n"] = n_;
  d["real"] = real_;
  d["bins"] = bins();
  d["device"] = dev_id_;
  return d;
}

}  // namespace orvane::cuda
