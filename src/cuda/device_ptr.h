// Checks of device pointers that callers pass in as integers (the raw
// drivers), before any work is queued on them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::cuda {

// std::invalid_argument (ValueError) when `p` is 0, belongs to another
// device than ordinal `dev_id`, or lies in an allocation that holds fewer
// than `bytes` bytes from `p` on.  Memory the driver cannot place (its
// queries fail) is taken as it is.  `what` starts the message ("stft: x_ptr").
void check_device_ptr(uint64_t p, size_t bytes, int dev_id, const char* what);

// a * b as a buffer size; std::invalid_argument "<op>: <kind> overflows"
// ("stft: buffer size overflows") when a factor is negative or the product
// leaves int64.
size_t checked_size(int64_t a, int64_t b, const char* op, const char* kind);

}  // namespace orvane::cuda
