// Where the threads of a block meet: block barriers and warp operations.
#include "sync_points.h"

#include <cstdio>

namespace cudasim {

std::string dim_text(const Dim& d) {
  return "(" + std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z) + ")";
}

namespace {

std::string hex(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// A power of two has a single bit set, so clearing its lowest bit leaves zero: 8 & 7 is 0, but 12
// & 11 is 8.
bool pow2_width(int w) { return w >= 1 && w <= 32 && (w & (w - 1)) == 0; }

// The lane whose value a shuffling lane receives (itself when the source
// falls outside its segment).
int shuffle_source(int lane, const WarpReq& r) {
  // Clearing the low bits gives the first lane of the segment; this needs a power of two, which
  // complete_warp checks first. Lane 13 at width 8 has segment 8 and position 5: up by 4 reads
  // lane 9, while down by 4 would reach position 9, so it keeps its own value.
  const int w = r.width, seg = lane & ~(w - 1);
  switch (r.kind) {
    case kShflIdx: return seg | (r.arg & (w - 1));
    case kShflUp: return (lane & (w - 1)) >= r.arg ? lane - r.arg : lane;
    case kShflDown: return (lane & (w - 1)) + r.arg < w ? lane + r.arg : lane;
    case kShflXor: {
      const int src = lane ^ r.arg;
      // Unlike the shifts, an xor may reach an earlier segment, though not a later one. At width 8
      // with argument 8, lane 13 reads lane 5, but lane 5 would read 13 and keeps its own value.
      return (src >= 32 || src >= seg + w) ? lane : src;
    }
  }
  return lane;
}

}  // namespace

// Takes each waiting lane as the lead of a group and checks the lanes its mask names; bit b of a
// mask is slot wb + b. It returns after the first group it completes, so a warp split into several
// groups needs further calls.
int complete_warp(Slot* s, int nthreads, int wb, int we, std::string* err) {
  for (int i = wb; i < we; ++i) {
    if (s[i].status != kWaitWarp) continue;
    const WarpReq& lead = *s[i].req;
    const unsigned mask = lead.mask;
    // The low 20 bits of a site are the source line, used for messages. Groups are matched on the
    // whole site, so operations sharing a line can still be told apart by the upper bits.
    const int site = lead.site, line = site & 0xfffff;
    if (!((mask >> (i - wb)) & 1u)) {
      *err = "warp operation at line " + std::to_string(line) + ": thread " +
             dim_text(s[i].lane.thread_idx) + " is not named in its mask " + hex(mask);
      return -1;
    }
    bool complete = true;
    for (int b = 0; b < 32 && complete; ++b) {
      if (!((mask >> b) & 1u)) continue;
      const int j = wb + b;
      if (j >= we) {
        *err = "warp operation at line " + std::to_string(line) + ": lane " + std::to_string(b) +
               " named in mask " + hex(mask) + " does not exist in a block of " +
               std::to_string(nthreads) + " threads";
        return -1;
      }
      if (s[j].status == kExited) {
        *err = "warp operation at line " + std::to_string(line) + ": lane " + std::to_string(b) +
               " named in mask " + hex(mask) + " has exited";
        return -1;
      }
      // Not a fault yet: the lane may still arrive. The search goes on with the next waiting lane,
      // whose group may be complete.
      if (s[j].status != kWaitWarp) {
        complete = false;
        break;
      }
      if (s[j].req->mask != mask || s[j].site != site) {
        *err = "lanes of one warp wait at different warp operations: thread " +
               dim_text(s[i].lane.thread_idx) + " at line " + std::to_string(line) + " mask " +
               hex(mask) + ", thread " + dim_text(s[j].lane.thread_idx) + " at line " +
               std::to_string(s[j].site & 0xfffff) + " mask " + hex(s[j].req->mask);
        return -1;
      }
    }
    if (!complete) continue;
    // Bit b is set when lane b passed a nonzero value. With mask 0xb and values 1, 0, 5 in lanes
    // 0, 1, 3, votes is 0x9: a ballot gives 9, any gives 1, and all gives 0 because 0x9 differs
    // from the mask.
    unsigned votes = 0;
    for (int b = 0; b < 32; ++b)
      if (((mask >> b) & 1u) && s[wb + b].req->value) votes |= 1u << b;
    for (int b = 0; b < 32; ++b) {
      if (!((mask >> b) & 1u)) continue;
      WarpReq& r = *s[wb + b].req;
      switch (r.kind) {
        case kSyncWarp: r.result = 0; break;
        case kBallot: r.result = votes; break;
        case kAny: r.result = votes != 0; break;
        case kAll: r.result = votes == mask; break;
        default: {
          if (!pow2_width(r.width)) {
            *err = "shuffle at line " + std::to_string(line) + ": width " + std::to_string(r.width) +
                   " is not a power of two up to 32";
            return -1;
          }
          const int src = shuffle_source(b, r);
          if (!((mask >> src) & 1u)) {
            *err = "shuffle at line " + std::to_string(line) + ": lane " + std::to_string(b) +
                   " reads lane " + std::to_string(src) + ", which is not named in mask " + hex(mask);
            return -1;
          }
          // The source's value is read, not its result, so the order in which lanes are filled in
          // does not matter.
          r.result = s[wb + src].req->value;
        }
      }
    }
    // Lanes become ready after every result is in place; a fault above leaves the whole group
    // waiting.
    for (int b = 0; b < 32; ++b)
      if ((mask >> b) & 1u) s[wb + b].status = kReady;
    return 1;
  }
  return 0;
}

// To be called when no lane can run and complete_warp has nothing to release: a lane still at a
// warp operation is then a deadlock, and every other live lane is taken to be at a barrier.
int release_barrier(Slot* s, int n, std::string* err) {
  int first = -1, count = 0, live = 0;
  for (int i = 0; i < n; ++i) {
    if (s[i].status == kExited) continue;
    ++live;
    if (s[i].status == kWaitWarp) {
      for (int j = 0; j < n; ++j) {
        if (s[j].status == kWaitBar) {
          *err = "deadlock: thread " + dim_text(s[i].lane.thread_idx) +
                 " waits at a warp operation at line " + std::to_string(s[i].site & 0xfffff) + " while thread " +
                 dim_text(s[j].lane.thread_idx) + " waits at the barrier at line " +
                 std::to_string(s[j].site & 0xfffff);
          return -1;
        }
      }
      *err = "deadlock: thread " + dim_text(s[i].lane.thread_idx) +
             " waits at a warp operation at line " + std::to_string(s[i].site & 0xfffff) +
             " that the other named lanes never reach";
      return -1;
    }
    if (first < 0) {
      first = i;
    } else if (s[i].site != s[first].site) {
      *err = "threads of the block wait at different barriers: thread " +
             dim_text(s[first].lane.thread_idx) + " at line " + std::to_string(s[first].site & 0xfffff) +
             ", thread " + dim_text(s[i].lane.thread_idx) + " at line " + std::to_string(s[i].site & 0xfffff);
      return -1;
    }
    // The sum serves all barrier kinds, and kBarAnd relies on pred being 0 or 1. Three live lanes
    // with 1, 0, 1 give count 2, and result 0 and result 1 for or. Exited lanes count in neither
    // number.
    count += s[i].pred;
  }
  if (live == 0) return 0;
  for (int i = 0; i < n; ++i) {
    if (s[i].status != kWaitBar) continue;
    switch (s[i].bar_kind) {
      case kBarCount: s[i].bar_result = count; break;
      case kBarAnd: s[i].bar_result = count == live; break;
      case kBarOr: s[i].bar_result = count > 0; break;
      default: s[i].bar_result = 0;
    }
    s[i].status = kReady;
  }
  return 1;
}

}  // namespace cudasim
