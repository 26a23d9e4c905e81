// Refuses a second thread on a Python object whose methods release the
// interpreter lock around native work on unguarded state (a stream's reader
// and buffers, a writer's encoder), instead of letting both threads in.
#pragma once
#include <atomic>
#include <stdexcept>
#include <string>

namespace orvane::audio::py_bind {

class BusyGuard {
 public:
  // Throws std::runtime_error(`busy_msg`) when another call holds `flag`.
  BusyGuard(std::atomic<bool>& flag, const char* busy_msg) : flag_(flag) {
    if (flag_.exchange(true, std::memory_order_acquire)) throw std::runtime_error(busy_msg);
  }
  ~BusyGuard() { flag_.store(false, std::memory_order_release); }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace orvane::audio::py_bind
