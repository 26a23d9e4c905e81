// The contract between the stand-in driver and the kernel objects it loads.
// A kernel object is the host build of one CUDA C program; the driver hands
// it a Runtime table at load time and gets back the list of its kernels.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace cudasim {

constexpr uint32_t kAbiVersion = 1;

struct Dim {
  unsigned x, y, z;
};

// What one GPU thread sees of itself; the driver owns it, kernels read it.
struct Lane {
  Dim thread_idx;
  Dim block_idx;
  Dim block_dim;
  Dim grid_dim;
  unsigned char* dyn_smem;
};

enum WarpKind : int {
  kShflIdx = 0,
  kShflUp,
  kShflDown,
  kShflXor,
  kSyncWarp,
  kBallot,
  kAny,
  kAll,
};

enum BarrierKind : int { kBarPlain = 0, kBarCount, kBarAnd, kBarOr };

// One lane's part in a warp rendezvous. `value` carries the lane's operand
// bytes (or predicate), `result` what the lane gets back.
struct WarpReq {
  int kind;
  unsigned mask;
  int site;
  int arg;
  int width;
  unsigned size;
  uint64_t value;
  uint64_t result;
};

struct Runtime {
  uint32_t abi;
  Lane* (*self)();
  int (*barrier)(int site, int kind, int pred);
  void (*warp)(WarpReq* req);
  unsigned (*active_mask)();
  void (*fault)(const char* what);
};

struct KernelInfo {
  const char* name;
  void (*entry)(void** params);
  int param_count;
  const size_t* param_sizes;
  const size_t* param_aligns;
  int max_threads;  // from the launch bounds; 0 when the kernel has none
  int min_blocks;
};

struct ModuleInfo {
  uint32_t abi;
  int count;
  const KernelInfo* kernels;
};

}  // namespace cudasim

// Exported by every kernel object.
#define CUDASIM_BIND_SYMBOL "cudasim_module_bind"
extern "C" {
typedef const cudasim::ModuleInfo* (*cudasim_bind_fn)(const cudasim::Runtime*);
}
