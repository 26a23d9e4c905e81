// Runs a kernel grid on the host: blocks on a pool of OS threads, the
// threads of a block as fibers on one OS thread.
#pragma once
#include <cuda.h>

#include <string>

#include "cudasim_abi.h"

namespace cudasim {

// The table handed to every kernel object.
const Runtime& kernel_runtime();

struct GridLaunch {
  CUfunction fn;
  Dim grid;
  Dim block;
  unsigned shared;
  void** params;
};

// Runs the whole grid and returns when it is done. A fault of the kernel
// (bad memory access, divergent barrier, broken warp operation) stops the
// grid and is returned with a description of what happened where.
CUresult run_grid(const GridLaunch& g, std::string* message);

}  // namespace cudasim
