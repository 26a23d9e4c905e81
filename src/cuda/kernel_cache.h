// From CUDA C text to a launchable function: the route cache (caller's key),
// the source cache (full text) and the disk cache, compiling with NVRTC only
// when all three miss.
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace orvane {

// 64-bit FNV-1a with the offset basis 1469598103934665603: the names of the
// kernel files depend on this exact value.
inline uint64_t fnv1a_bytes(const void* data, size_t n) {
  uint64_t h = 1469598103934665603ULL;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

inline uint64_t fnv1a(const std::string& s) { return fnv1a_bytes(s.data(), s.size()); }

}  // namespace orvane

namespace orvane::cuda {

// The function `name` of the kernel identified by route `key` on `dev` (the
// handle from ensure_context, whose context is current).  `key` must fix the
// source completely: `emit` runs only when the route is new.
CUfunction cached_fn(const std::string& key, CUdevice dev, const std::function<std::string()>& emit,
                     const char* name);

// The source cache and the disk cache; compiles with NVRTC when both miss.
CUfunction compile_source(CUdevice dev, const std::string& source, const std::string& name);

// NVRTC compilations this process has run (loads from disk not counted).
uint64_t nvrtc_compile_count();

// Full path of the kernel file of hash `key` for capability major.minor, the
// folder created on the way; empty when no safe cache folder is available.
std::string kernel_cache_path(uint64_t key, int major, int minor);

}  // namespace orvane::cuda
