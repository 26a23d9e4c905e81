// The batched complex FFT of the GPU engine: routing to one of the kernel
// families, a per-thread record of each routed launch, and the raw entry
// that Python reaches with device pointers as integers.
#pragma once
#include <cstdint>

#include <cuda.h>

#include <string>

#include "cuda/raw/fft_route.h"

namespace orvane::cuda {

// One routed single-kernel launch, kept per thread.
struct FFTLaunch {
  CUfunction fn = nullptr;
  uint32_t block = 0;
  uint32_t shared = 0;
  int32_t rpb = 1;
  CUdeviceptr tw = 0;
  CUcontext ctx = nullptr;  // the context the function belongs to
};

// B rows of N complex values (T, or __half2 with half_io) from xp to outp on
// device dev_id and `stream`; forward unscaled, inverse scaled by 1/N.  xp
// may equal outp.  Asynchronous.
template <typename T>
void fft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, bool half_io, int dev_id,
               uintptr_t stream);

// The Python entry: prec 2 double, 0 float with half I/O, any other value
// float.  Checks counts and pointers before any work is queued.
void fft_raw(uint64_t x, uint64_t out, int64_t B, int N, bool inverse, int prec, int dev, uint64_t stream);

// Source of the single kernel of route r (not the delegated routes).
std::string fft_kernel_source(const FftRoute& r, int N, bool inverse, bool in_place, int align);

// Calls of fft_raw_t that went through routing (not served by the record).
uint64_t fft_routed_calls();

}  // namespace orvane::cuda
