// Checks of what callers pass in as integers to the raw drivers (device
// pointers, strides, stream handles), before any work is queued on them.
// A pointer off its element alignment, a stream of another context or a
// stride that reaches outside the buffer would fault the device, and a
// device fault ends the context for the whole process.
#pragma once
#include <cstddef>
#include <cstdint>

namespace orvane::cuda {

// std::invalid_argument (ValueError) when `p` is 0, is not a multiple of
// `elem` (the size of one element: 2, 4, 8 or 16 bytes; complex values count
// both parts), belongs to another device than ordinal `dev_id`, or lies in an
// allocation that holds fewer than `bytes` bytes from `p` on.  Memory the
// driver cannot place (its queries fail) is taken as it is.  `what` starts
// the message ("stft: x_ptr").
void check_device_ptr(uint64_t p, size_t bytes, size_t elem, int dev_id, const char* what);

// The same for a (batch, rows, frames) tensor of `elem`-byte elements
// addressed by element strides sb, sk, st: the span the strides reach must
// lie in the buffer.  Negative strides are refused.
void check_strided_ptr(uint64_t p, int64_t batch, int rows, int frames, long long sb, long long sk,
                       long long st, size_t elem, int dev_id, const char* what);

// Makes device `dev_id` current and throws std::invalid_argument when
// `stream` is a handle the driver does not know as a stream of its context.  The null and
// the two special default streams are always taken; a driver that cannot
// tell takes the handle as it is.
void check_stream(uint64_t stream, int dev_id, const char* what);

// a * b as a buffer size; std::invalid_argument "<op>: <kind> overflows"
// ("stft: buffer size overflows") when a factor is negative or the product
// leaves int64.
size_t checked_size(int64_t a, int64_t b, const char* op, const char* kind);

}  // namespace orvane::cuda
