// From CUDA C text to a launchable function: the route cache (caller's key),
// the source cache (full text) and the disk cache, compiling with NVRTC only
// when all three miss.
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// fnv1a_bytes and fnv1a (64-bit FNV-1a): the names of the kernel files
// depend on their exact offset basis.
#include "dsp/memo_key.h"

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
