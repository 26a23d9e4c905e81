/*
 * Checks integers that stand for device pointers, strides and streams, and throws
 * std::invalid_argument with a text that starts with the caller's label. check_strided_ptr reduces
 * a three-axis layout to one byte span, sized through checked_size, and leaves the rest to
 * check_device_ptr. Where a driver query fails, the value is let through, so a refusal rests on
 * arithmetic or on an answer the driver gave.
 */
#include "cuda/device_ptr.h"

#include <cuda.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "cuda/context.h"

namespace orvane::cuda {

namespace {

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

size_t checked_size(int64_t a, int64_t b, const char* op, const char* kind) {
  int64_t r = 0;
  // The sign tests come first because two negative factors would give a positive product that the
  // overflow test accepts.
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r))
    throw std::invalid_argument(std::string(op) + ": " + kind + " overflows");
  return static_cast<size_t>(r);
}

void check_device_ptr(uint64_t p, size_t bytes, size_t elem, int dev_id, const char* what) {
  const std::string who = what ? what : "";
  if (p == 0) throw std::invalid_argument(who + ": null device pointer");
  if (elem > 1 && p % elem != 0)
    throw std::invalid_argument(who + ": " + hex(p) + " is not aligned to its " + std::to_string(elem) +
                                "-byte elements");
  const CUdeviceptr dp = static_cast<CUdeviceptr>(p);
  int ordinal = -1;
  // ordinal starts at -1, so an answer that names no device is not taken for a mismatch.
  if (cuPointerGetAttribute(&ordinal, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, dp) == CUDA_SUCCESS &&
      ordinal >= 0 && ordinal != dev_id)
    throw std::invalid_argument(who + ": pointer is on device " + std::to_string(ordinal) +
                                ", not on device " + std::to_string(dev_id));
  CUdeviceptr base = 0;
  size_t size = 0;
  if (cuMemGetAddressRange(&base, &size, dp) == CUDA_SUCCESS && dp >= base) {
    // Bytes from p to the end of its allocation, not the whole allocation: base 0x1000, size 256
    // and p 0x1040 leave 192.
    const uint64_t avail = static_cast<uint64_t>(base) + size - p;
    if (avail < bytes)
      throw std::invalid_argument(who + ": the buffer holds " + std::to_string(avail) +
                                  " bytes from the pointer, the call needs " +
                                  std::to_string(bytes));
  }
}

void check_strided_ptr(uint64_t p, int64_t batch, int rows, int frames, long long sb, long long sk,
                       long long st, size_t elem, int dev_id, const char* what) {
  const std::string who = what ? what : "";
  // Each axis reaches its extent minus one steps, so an extent of 0 or 1 adds nothing to the span.
  // Its stride must still not be negative.
  const long long ext[3][2] = {{batch - 1, sb}, {rows - 1, sk}, {frames - 1, st}};
  static const char* const names[3] = {"stride_batch", "stride_bin", "stride_frame"};
  int64_t last = 0;  // element offset of the last element the strides reach
  for (int i = 0; i < 3; ++i) {
    if (ext[i][1] < 0)
      throw std::invalid_argument(who + ": " + names[i] + " must not be negative, got " +
                                  std::to_string(ext[i][1]));
    int64_t v = 0;
    if (ext[i][0] > 0 && (__builtin_mul_overflow(static_cast<int64_t>(ext[i][0]), static_cast<int64_t>(ext[i][1]), &v) ||
                          __builtin_add_overflow(last, v, &last)))
      throw std::invalid_argument(who + " strides overflow");
  }
  // The offset of the last element plus one is the element count. For batch 2, rows 3, frames 4
  // and strides 12, 4, 1, last is 12 + 8 + 3 = 23, so 24 elements of 8 bytes need 192 bytes.
  check_device_ptr(p, checked_size(last + 1, static_cast<int64_t>(elem), what, "strided span"), elem, dev_id,
                   what);
}

void check_stream(uint64_t stream, int dev_id, const char* what) {
  const CUstream s = reinterpret_cast<CUstream>(static_cast<uintptr_t>(stream));
  // These handles return before ensure_context, so the thread's current context stays as it was.
  if (s == nullptr || s == CU_STREAM_LEGACY || s == CU_STREAM_PER_THREAD) return;
  ensure_context(dev_id);
  CUcontext owner = nullptr, cur = nullptr;
  const CUresult r = cuStreamGetCtx(s, &owner);
  const std::string head = std::string(what ? what : "") + ": stream " + hex(stream);
  if (r == CUDA_ERROR_INVALID_HANDLE || r == CUDA_ERROR_INVALID_VALUE)
    throw std::invalid_argument(head + " is not a CUDA stream");
  if (r != CUDA_SUCCESS || cuCtxGetCurrent(&cur) != CUDA_SUCCESS) return;
  // cur is the primary context that ensure_context has just made current, so a stream created in
  // any other context of the same device is refused as well.
  if (owner != cur)
    throw std::invalid_argument(head + " belongs to another context than that of device " +
                                std::to_string(dev_id));
}

}  // namespace orvane::cuda
