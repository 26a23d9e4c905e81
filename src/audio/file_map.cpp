#include "audio/file_map.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orvane::audio {
namespace {

// The live mappings, read by the SIGBUS handler, which may take no lock:
// fixed slots of atomics.  A slot's start is published last and cleared
// first, so the handler never matches a range that is not (or no longer)
// mapped.  Mappings live as long as a decode or an open stream: a few at
// a time, one per open stream and per part of a parallel decode.
constexpr int kSlots = 4096;

struct Slot {
  std::atomic<uintptr_t> start{0};
  std::atomic<size_t> size{0};
  std::atomic<bool> cut{false};
  std::atomic<bool> used{false};
};

Slot g_slots[kSlots];
std::atomic<int> g_slots_hi{0};        // slots at or past this were never used
std::atomic<bool> g_any_cut{false};    // whether any mapping was ever cut
std::atomic<bool> g_passing_on{false}; // a signal not ours is being handed on
size_t g_page = 4096;

// The handler the process had before ours, for signals that are not ours.
// Two copies so that a re-install never rewrites the one the handler may
// be reading.
struct sigaction g_prev[2];
std::atomic<int> g_prev_at{0};
std::mutex g_install;

static_assert(std::atomic<uintptr_t>::is_always_lock_free &&
                  std::atomic<size_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "the SIGBUS handler needs lock-free atomics");

int find_slot(uintptr_t a) {
  const int hi = g_slots_hi.load(std::memory_order_acquire);
  for (int i = 0; i < hi; ++i) {
    const uintptr_t s = g_slots[i].start.load(std::memory_order_acquire);
    if (s != 0 && a >= s && a - s < g_slots[i].size.load(std::memory_order_relaxed)) return i;
  }
  return -1;
}

// Hands a signal that is not ours to the handler that was there before:
// a handler function is called, a default action is restored and taken.
void pass_on(int sig, siginfo_t* info, void* ctx) {
  // Entered again while handing on: a handler before ours restored ours and
  // raised the signal again (Python's faulthandler does).  The process is
  // going down: let it, rather than loop.
  if (g_passing_on.exchange(true)) {
    signal(sig, SIG_DFL);
    raise(sig);
    return;
  }
  const struct sigaction& prev = g_prev[g_prev_at.load(std::memory_order_acquire)];
  // Sent by a process or raised (si_code <= 0), a signal happens once; a
  // fault happens again when the faulting instruction is retried.
  const bool sent = info == nullptr || info->si_code <= 0;
  if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, ctx);
  } else if (prev.sa_handler == SIG_IGN) {
    // A fault that is ignored still kills: the kernel sees to it on retry.
    if (!sent) sigaction(sig, &prev, nullptr);
  } else if (prev.sa_handler == SIG_DFL) {
    sigaction(sig, &prev, nullptr);
    if (sent) raise(sig);
  } else {
    prev.sa_handler(sig);
  }
  g_passing_on.store(false);
}

void on_sigbus(int sig, siginfo_t* info, void* ctx) {
  const int saved_errno = errno;
  if (info && info->si_code > 0) {
    const auto a = reinterpret_cast<uintptr_t>(info->si_addr);
    const int i = find_slot(a);
    if (i >= 0) {
      // Zeros from the faulting page to the end of the mapping: the file
      // ends before that page, so the pages after it are gone too, and one
      // signal covers the rest of the read.
      const uintptr_t s = g_slots[i].start.load(std::memory_order_relaxed);
      const uintptr_t end = s + g_slots[i].size.load(std::memory_order_relaxed);
      const uintptr_t page = a & ~(uintptr_t{g_page} - 1);
      const size_t len = ((end - page) + g_page - 1) & ~(g_page - 1);
      void* p = mmap(reinterpret_cast<void*>(page), len, PROT_READ,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (p != MAP_FAILED) {
        g_slots[i].cut.store(true, std::memory_order_relaxed);
        g_any_cut.store(true, std::memory_order_relaxed);
        errno = saved_errno;
        return;
      }
    }
  }
  pass_on(sig, info, ctx);
  errno = saved_errno;
}

// Puts our handler in front unless it already is; another handler
// installed since (Python's faulthandler, enabled later) is kept behind it.
void ensure_handler() {
  std::lock_guard<std::mutex> lock(g_install);
  struct sigaction cur;
  if (sigaction(SIGBUS, nullptr, &cur) != 0) return;
  if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == on_sigbus) return;
  const long pg = sysconf(_SC_PAGESIZE);
  if (pg > 0) g_page = static_cast<size_t>(pg);
  const int next = 1 - g_prev_at.load(std::memory_order_relaxed);
  struct sigaction act {};
  act.sa_sigaction = on_sigbus;
  sigemptyset(&act.sa_mask);
  // SA_NODEFER: a handler before ours that raises the signal again (to
  // die by it) gets it at once, as it expects.
  act.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  g_prev[next] = cur;
  g_prev_at.store(next, std::memory_order_release);
  if (sigaction(SIGBUS, &act, &g_prev[next]) != 0) g_prev_at.store(1 - next);
}

int claim_slot(const void* start, size_t size) {
  for (int i = 0; i < kSlots; ++i) {
    bool free_slot = false;
    if (!g_slots[i].used.compare_exchange_strong(free_slot, true)) continue;
    int hi = g_slots_hi.load();
    while (hi < i + 1 && !g_slots_hi.compare_exchange_weak(hi, i + 1)) {
    }
    g_slots[i].cut.store(false);
    g_slots[i].size.store(size);
    g_slots[i].start.store(reinterpret_cast<uintptr_t>(start), std::memory_order_release);
    return i;
  }
  return -1;
}

void free_slot(int i) {
  g_slots[i].start.store(0, std::memory_order_release);
  g_slots[i].size.store(0);
  g_slots[i].cut.store(false);
  g_slots[i].used.store(false, std::memory_order_release);
}

}  // namespace

uint64_t file_bytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

FileMap::FileMap(FileMap&& o) noexcept
    : data(std::exchange(o.data, nullptr)),
      size(std::exchange(o.size, 0)),
      fd(std::exchange(o.fd, -1)),
      slot_(std::exchange(o.slot_, -1)),
      path_(std::move(o.path_)) {}

FileMap& FileMap::operator=(FileMap&& o) noexcept {
  if (this != &o) {
    release();
    data = std::exchange(o.data, nullptr);
    size = std::exchange(o.size, 0);
    fd = std::exchange(o.fd, -1);
    slot_ = std::exchange(o.slot_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FileMap::~FileMap() { release(); }

void FileMap::release() {
  // Out of the table before the range is unmapped and can be reused.
  if (slot_ >= 0) free_slot(slot_);
  if (data) munmap(const_cast<uint8_t*>(data), size);
  if (fd >= 0) close(fd);
  data = nullptr;
  size = 0;
  fd = -1;
  slot_ = -1;
  path_.clear();
}

bool FileMap::map(const std::string& path) {
  release();
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  size = static_cast<size_t>(st.st_size);
  ensure_handler();
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) {
    data = nullptr;
    return false;
  }
  // A mapping the handler cannot know of would take the process down if
  // the file were cut: with every slot taken, the file is not mapped.
  slot_ = claim_slot(p, size);
  if (slot_ < 0) {
    munmap(p, size);
    data = nullptr;
    return false;
  }
  data = static_cast<const uint8_t*>(p);
  path_ = path;
  return true;
}

bool FileMap::cut() const {
  return slot_ >= 0 && g_slots[slot_].cut.load(std::memory_order_relaxed);
}

void FileMap::throw_if_cut() const {
  if (cut()) check_whole();
}

void FileMap::check_whole() const {
  if (!data) return;
  struct stat st;
  const bool shorter = fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < size;
  if (cut() || shorter)
    throw std::runtime_error("orvane: " + path_ + " was cut short while it was being read");
}

bool FileMap::cut_at(const void* p) {
  if (!g_any_cut.load(std::memory_order_relaxed)) return false;
  const int i = find_slot(reinterpret_cast<uintptr_t>(p));
  return i >= 0 && g_slots[i].cut.load(std::memory_order_relaxed);
}

}  // namespace orvane::audio
