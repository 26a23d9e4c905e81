// What a numpy-level run holds at the least while it runs, on the host (its
// result and the tables it builds there) and on device 0 (uploads, scratch,
// output), counted before anything is allocated.  A size no allocation can
// serve is refused at once with MemoryError naming it, instead of paging the
// host for minutes or ending in an anonymous std::bad_alloc.  Every item
// names the arguments its shape comes from ("result (batch, n_bins,
// frames) =").
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "bindings/memory_need.h"
#include "cuda/device_pool.h"
#include "cuda/raw/staged_scratch.h"

namespace orvane::cuda {

struct RunNeed {
  explicit RunNeed(const char* fn) : host(fn), device(fn, kDeviceGranule) {}
  cpu::MemoryNeed host, device;

  // Held on the host and on the device alike.
  RunNeed& both(const char* what, std::initializer_list<int64_t> shape, size_t elem) {
    host.add(what, shape, elem);
    device.add(what, shape, elem);
    return *this;
  }
  // The result: written on the device, copied into a host array.
  RunNeed& result(const char* what, std::initializer_list<int64_t> shape, size_t elem) {
    return both(what, shape, elem);
  }
  // B signal rows of L values of `es` bytes, uploaded.
  RunNeed& signals(int64_t B, int64_t L, size_t es) {
    device.add("signals (batch, samples) =", {B, L}, es);
    return *this;
  }

  // The samples of an n_fft window: built on the host on first use, uploaded
  // at every call.
  RunNeed& window(int64_t n_fft, size_t es) { return both("window (n_fft) =", {n_fft}, es); }

  // A twiddle table of `count` complex values of `cb` bytes: built on the
  // host and uploaded at every call.
  RunNeed& twiddles(size_t count, size_t cb) {
    return both("twiddles (entries) =", {static_cast<int64_t>(count)}, cb);
  }

  // The staged route of a frame-based run: every frame, its spectrum (and
  // its bins' powers with `with_bins`) and the batched FFT's work.
  RunNeed& staged(const StagedScratch& sc, bool with_bins) {
    sc.add_need(host, device, with_bins);
    return *this;
  }

  // A step of the call on both counts (MemoryNeed::step): its scratch is
  // freed before the next step, the tables it builds stay.
  RunNeed step() const {
    RunNeed s(*this);
    s.host = host.step();
    s.device = device.step();
    return s;
  }
  RunNeed& end_step(const RunNeed& s) {
    host.end_step(s.host);
    device.end_step(s.device);
    return *this;
  }

  // Refuses what this process cannot hold, then (with device 0's context
  // made current) what device 0 cannot give.  Returns device 0.
  CUdevice check() const;
  // The same for a driver on the device whose context is current.
  void check_current() const;
};

}  // namespace orvane::cuda
