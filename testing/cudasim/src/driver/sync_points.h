// The threads of a block as the scheduler sees them, and the rules by which
// they meet at barriers and warp operations.
#pragma once
#include <boost/context/detail/fcontext.hpp>
#include <string>

#include "cudasim_abi.h"

namespace cudasim {

enum LaneStatus : int { kReady, kWaitBar, kWaitWarp, kExited, kFaulted };

// A fiber stack with a guard page below it.
struct Stack {
  char* map;
  size_t map_size;
};

struct Slot {
  Lane lane;
  boost::context::detail::fcontext_t ctx;
  Stack* stack;
  int index;
  int status;
  bool started;
  int site;
  int bar_kind;
  int pred;
  int bar_result;
  WarpReq* req;
};

std::string dim_text(const Dim& d);

// Completes one warp operation of lanes [wb, we) whose named lanes have all
// arrived. Returns 1 when lanes were released, 0 when none can be, -1 on a
// fault (described in *err).
int complete_warp(Slot* s, int nthreads, int wb, int we, std::string* err);

// Releases the block barrier when every live thread waits at it. Returns 1
// when released, 0 when every thread has exited, -1 on a fault.
int release_barrier(Slot* s, int nthreads, std::string* err);

}  // namespace cudasim
