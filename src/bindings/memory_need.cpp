/*
 * Sums the bytes a call will need in saturating 64-bit arithmetic and throws when they exceed what
 * the process may use. Items enter the total through add and add_once; a step works on a copy of
 * the count, and end_step folds its peak and its lasting tables back in. The check compares the
 * larger of total and peak with a limit, by default the smallest of physical memory, the cgroup
 * limit and two resource limits.
 */
#include "bindings/memory_need.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace orvane::cpu {

namespace {

// Stands both for a count too large to hold and for an absent limit, so std::min drops limits that
// are not set.
constexpr uint64_t kMax = UINT64_MAX;

// Tests by division before multiplying: 2**40 times 2**30 would wrap to 0, but gives kMax here.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

uint64_t rlimit_bytes(int which) {
  rlimit r{};
  if (getrlimit(which, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMax;
  return static_cast<uint64_t>(r.rlim_cur);
}

// cgroup v2 "memory.max" of the process's own group; "max" or unreadable
// means no limit.
uint64_t cgroup_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return kMax;
  std::ifstream f("/sys/fs/cgroup" + path + "/memory.max");
  uint64_t v = 0;
  if (!(f >> v)) return kMax;
  return v;
}

std::string shape_text(std::initializer_list<int64_t> shape) {
  std::string s = "(";
  size_t i = 0;
  for (int64_t d : shape) s += (i++ ? ", " : "") + std::to_string(d);
  return s + (shape.size() == 1 ? ",)" : ")");
}

}  // namespace

uint64_t usable_memory_bytes() {
  // Machine and group sizes are read once; the limits can change at any time
  // and cost one system call each.
  static const uint64_t machine = [] {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    const uint64_t phys = pages > 0 && page > 0 ? sat_mul(uint64_t(pages), uint64_t(page)) : kMax;
    return std::min(phys, cgroup_limit());
  }();
  return std::min({machine, rlimit_bytes(RLIMIT_AS), rlimit_bytes(RLIMIT_DATA)});
}

uint64_t MemoryNeed::charged(uint64_t bytes) const {
  // Rounds up to the granule: with 256, 1000 bytes leave remainder 232, so 24 are added to give
  // 1024. Zero stays zero.
  if (bytes % granule_ == 0) return bytes;
  return bytes > kMax - granule_ ? kMax : bytes + (granule_ - bytes % granule_);
}

MemoryNeed& MemoryNeed::add(const char* what, std::initializer_list<int64_t> shape, size_t elem) {
  uint64_t bytes = elem;
  for (int64_t d : shape) bytes = sat_mul(bytes, d > 0 ? uint64_t(d) : 0);
  bytes = charged(bytes);
  total_ = total_ > kMax - bytes ? kMax : total_ + bytes;
  // The empty test lets a first item of zero bytes still give the message a name; on a tie the
  // earlier item stays.
  if (bytes > largest_ || largest_what_.empty()) {
    largest_ = bytes;
    largest_what_ = std::string(what) + " " + shape_text(shape);
  }
  return *this;
}

MemoryNeed& MemoryNeed::add_once(const std::string& name, const char* what, uint64_t bytes) {
  if (!once_.insert(name).second) return *this;
  // The clamp keeps the cast below from turning negative, which add would count as 0.
  const uint64_t b = bytes > uint64_t(INT64_MAX) ? INT64_MAX : bytes, c = charged(b);
  once_bytes_ = once_bytes_ > kMax - c ? kMax : once_bytes_ + c;
  return add(what, {static_cast<int64_t>(b)}, 1);
}

MemoryNeed MemoryNeed::step() const {
  MemoryNeed s = *this;
  s.peak_ = 0;
  return s;
}

// `step` must come from this count's own step(), with no table added here in between, or the
// subtraction below could wrap. With 100 bytes held, a step adding 50 of scratch and a 20-byte
// table peaks at 170 and leaves the total at 120.
MemoryNeed& MemoryNeed::end_step(const MemoryNeed& step) {
  peak_ = std::max({peak_, step.total_, step.peak_});
  if (step.largest_ > largest_) {
    largest_ = step.largest_;
    largest_what_ = step.largest_what_;
  }
  // The step began with this count's tables: what it adds beyond them it
  // built, and that stays.
  const uint64_t built = step.once_bytes_ - once_bytes_;
  total_ = total_ > kMax - built ? kMax : total_ + built;
  once_bytes_ = step.once_bytes_;
  once_ = step.once_;
  return *this;
}

void MemoryNeed::check(uint64_t limit) const {
  if (needed() <= limit) return;
  check(limit, "this process can use at most " + std::to_string(limit) + " bytes");
}

void MemoryNeed::check(uint64_t limit, const std::string& limit_text) const {
  if (needed() <= limit) return;
  const auto bytes = [](uint64_t b) {
    return b == kMax ? std::string("more than 2**64") : std::to_string(b);
  };
  throw MemoryRefused(std::string(fn_) + ": needs at least " + bytes(needed()) + " bytes (the " +
                      largest_what_ + " alone takes " + bytes(largest_) + "); " + limit_text);
}

}  // namespace orvane::cpu
