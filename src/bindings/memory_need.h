// What a call will allocate at the least, added up before anything is
// allocated: a size no allocation of this process can serve is refused at
// once with MemoryError naming it, instead of failing late or paging for
// minutes.  Only lower bounds are counted, so a call that could run is never
// refused.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <new>
#include <set>
#include <string>

namespace orvane::cpu {

// std::bad_alloc (MemoryError in Python) with a message.
class MemoryRefused : public std::bad_alloc {
 public:
  explicit MemoryRefused(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// Bytes this process can hold at once: physical memory, lowered by the
// address-space and data-segment limits and by a cgroup memory limit.
uint64_t usable_memory_bytes();

class MemoryNeed {
 public:
  // `granule`: every item takes a whole number of these bytes (a device
  // charges each allocation a multiple of its alignment).
  explicit MemoryNeed(const char* fn, uint64_t granule = 1) : fn_(fn), granule_(granule ? granule : 1) {}
  // `what` (for example "result") of the given shape, elem bytes per value;
  // negative dimensions count as 0 (the allocation refuses them itself).
  MemoryNeed& add(const char* what, std::initializer_list<int64_t> shape, size_t elem);
  // A table of `bytes` that the call builds once however many of its steps
  // read it: counted on the first add under `name`, never again.
  MemoryNeed& add_once(const std::string& name, const char* what, uint64_t bytes);
  // The steps of a call that run one after another, each freeing its
  // scratch before the next begins: step() starts one from what is held
  // now, and end_step() takes its peak into this count and keeps the tables
  // it built (add_once), which stay for the rest of the call.
  MemoryNeed step() const;
  MemoryNeed& end_step(const MemoryNeed& step);
  // Throws MemoryRefused when the total exceeds `limit`; `limit_text` says
  // what the limit is ("this process can use at most N bytes").
  void check(uint64_t limit, const std::string& limit_text) const;
  void check(uint64_t limit) const;
  void check() const { check(usable_memory_bytes()); }
  // The bytes check() compares with its limit.
  uint64_t needed_bytes() const { return needed(); }

 private:
  uint64_t needed() const { return total_ > peak_ ? total_ : peak_; }
  uint64_t charged(uint64_t bytes) const;  // rounded up to the granule

  const char* fn_;
  uint64_t granule_;
  uint64_t total_ = 0, largest_ = 0;
  uint64_t peak_ = 0;        // the largest step's total, with what was held beside it
  uint64_t once_bytes_ = 0;  // the tables among total_
  std::string largest_what_;
  std::set<std::string> once_;
};

}  // namespace orvane::cpu
