/*
 * Splits an index range into equal chunks that the calling thread and a set of detached helper
 * threads claim from one shared counter. parallel_for picks the chunk count from the grain and the
 * thread budget, then Pool::run publishes the job, raises a wake flag per helper, works alongside
 * them and waits for every done flag. One run holds the pool at a time, since the job fields are
 * shared. Idle helpers spin for the block time before they sleep on the condition variable.
 */
#include "core/threadpool.h"

#include <immintrin.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/cpu_affinity.h"

namespace orvane {
namespace {

// A waiting worker reads the clock only after a yield, so this also sets how often it checks its
// deadline.
constexpr int kPausesPerYield = 16;

std::atomic<int> g_threads{0};
// Makes nested parallel_for calls run inline; otherwise the calling thread would block on run_mu_,
// which it already holds.
thread_local bool t_in_pool = false;

// strtol that must consume at least one character and land in [lo, hi].
bool parse_int(const char* s, long lo, long hi, long& out) {
  if (!s) return false;
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  // Text after the number is ignored, so "4,2" reads as 4. On overflow strtol returns an extreme
  // long, which the range test rejects.
  if (end == s || v < lo || v > hi) return false;
  out = v;
  return true;
}

int hardware_threads() {
  unsigned h = std::thread::hardware_concurrency();
  return h == 0 ? 1 : static_cast<int>(h);
}

// Physical cores (else hardware threads), never more than the CPUs the
// process may run on.
int default_threads() {
  // Computed once: a later change of the affinity mask does not alter it.
  static const int n = [] {
    int p = detail::count_physical_cores("/proc/cpuinfo");
    return bound_by_affinity(p > 0 ? p : hardware_threads());
  }();
  return n;
}

inline void cpu_relax() { _mm_pause(); }

std::chrono::nanoseconds blocktime() {
  static const std::chrono::nanoseconds bt{
      detail::parse_blocktime_ns(std::getenv("ORVANE_BLOCKTIME_MS"))};
  return bt;
}

// One pause; a yield every kPausesPerYield pauses.  Returns true after a yield.
inline bool spin_step(int& spins) {
  cpu_relax();
  if (++spins % kPausesPerYield == 0) {
    sched_yield();
    return true;
  }
  return false;
}

// Each flag fills its own 64-byte cache line, so a store to one does not disturb a thread spinning
// on its neighbour.
struct alignas(64) WakeFlag {
  std::atomic<int> v{0};
  char pad[60];
};

class Pool {
 public:
  static Pool& instance() {
    static Pool* p = nullptr;
    static pid_t owner = 0;
    // Guard the pointer itself: two first callers must not both build a pool.
    static std::mutex make_mu;
    std::lock_guard<std::mutex> lk(make_mu);
    pid_t me = getpid();
    if (!p || owner != me) {
      // In a fork child the old pool's threads do not exist and its mutexes
      // may be held: abandon it untouched.
      p = new Pool();
      owner = me;
    }
    return *p;
  }

  void run(int n_chunks, const std::function<void(int)>& job) {
    std::unique_lock<std::mutex> run_lock(run_mu_);
    // The caller takes chunks too, hence one helper fewer: 8 chunks on 4 hardware threads use 3
    // helpers. This bound also keeps worker ids inside the flag vectors.
    int helpers = std::min(n_chunks - 1, hardware_threads() - 1);
    ensure(helpers);
    job_ = &job;
    n_chunks_ = n_chunks;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);
    const int w = static_cast<int>(workers_.size());
    // Cleared before any worker wakes; clearing later could erase a finished worker's flag and
    // leave the wait below spinning forever.
    for (int i = 0; i < w; ++i) done_[i].v.store(0, std::memory_order_relaxed);
    {
      // A worker tests its flag under mu_ before sleeping, so storing under the same lock keeps
      // the wake-up from falling between its test and its wait. The release store also publishes
      // the job fields written above.
      std::lock_guard<std::mutex> lk(mu_);
      for (int i = 0; i < w; ++i) wake_[i].v.store(1, std::memory_order_release);
    }
    cv_.notify_all();

    t_in_pool = true;
    work();
    t_in_pool = false;

    int spins = 0;
    // Waits for every worker, even those that found no chunk, because job points into the caller's
    // frame and the next run rewrites the shared fields.
    for (int i = 0; i < w; ++i)
      while (done_[i].v.load(std::memory_order_acquire) == 0) spin_step(spins);

    // Taken while run_mu_ is still held, since the next run resets error_.
    std::exception_ptr err = std::move(error_);
    error_ = nullptr;
    job_ = nullptr;
    run_lock.unlock();
    if (err) std::rethrow_exception(err);
  }

 private:
  Pool() : wake_(hardware_threads()), done_(hardware_threads()) {}

  // Threads are added but never removed, so a small run after a large one still wakes them all.
  void ensure(int helpers) {
    while (static_cast<int>(workers_.size()) < helpers) {
      int id = static_cast<int>(workers_.size());
      workers_.emplace_back([this, id] { loop(id); });
      workers_.back().detach();
    }
  }

  void work() {
    for (;;) {
      // Relaxed order is enough to hand out each index once; the wake and done flags order the
      // data itself.
      int i = next_.fetch_add(1, std::memory_order_relaxed);
      if (i >= n_chunks_) return;
      try {
        (*job_)(i);
      } catch (...) {
        // Chunks not yet claimed are skipped after a failure, while those already running finish.
        next_.store(n_chunks_, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lk(mu_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }

  void loop(int id) {
    t_in_pool = true;
    for (;;) {
      const auto bt = blocktime();
      const auto deadline = std::chrono::steady_clock::now() + bt;
      int spins = 0;
      while (wake_[id].v.load(std::memory_order_acquire) == 0) {
        // With a block time of 0 the worker sleeps after its first 16 pauses.
        if (spin_step(spins) && std::chrono::steady_clock::now() >= deadline) {
          std::unique_lock<std::mutex> lk(mu_);
          cv_.wait(lk, [&] { return wake_[id].v.load(std::memory_order_acquire) != 0; });
          break;
        }
      }
      // Lowered before done is raised: the next run may set it again as soon as it sees done.
      wake_[id].v.store(0, std::memory_order_relaxed);
      work();
      done_[id].v.store(1, std::memory_order_release);
    }
  }

  std::mutex run_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<WakeFlag> wake_;
  std::vector<WakeFlag> done_;
  const std::function<void(int)>* job_ = nullptr;
  std::exception_ptr error_;
  int n_chunks_ = 0;
  std::atomic<int> next_{0};
};

// The budget is read from the environment when the library is loaded.
const bool g_initialised = [] {
  g_threads.store(detail::parse_thread_budget(std::getenv("ORVANE_NUM_THREADS"),
                                              std::getenv("OMP_NUM_THREADS")));
  return true;
}();

}  // namespace

namespace detail {

// A valid first variable wins even when it is 0, so "0" with an OMP value of 8 gives automatic.
int parse_thread_budget(const char* orvane_env, const char* omp_env) {
  long v = 0;
  if (parse_int(orvane_env, 0, 4096, v)) return static_cast<int>(v);
  if (parse_int(omp_env, 1, 4096, v)) return static_cast<int>(v);
  return 0;
}

int64_t parse_blocktime_ns(const char* env) {
  long v = 0;
  if (!parse_int(env, 0, 100000, v)) v = 20;
  return static_cast<int64_t>(v) * 1000000;
}

// Hyperthreads of a core share one (physical id, core id) pair, so 16 entries from 8 two-way cores
// count as 8. Returns 0 when the file cannot be opened or lacks these fields.
int count_physical_cores(const char* path) {
  std::ifstream in(path);
  if (!in) return 0;
  std::set<std::pair<long, long>> pairs;
  long phys = -1, core = -1;
  std::string line;
  auto value = [](const std::string& l) {
    return std::strtol(l.c_str() + l.find(':') + 1, nullptr, 10);
  };
  while (std::getline(in, line)) {
    if (line.find(':') != std::string::npos) {
      if (line.rfind("physical id", 0) == 0) phys = value(line);
      else if (line.rfind("core id", 0) == 0) core = value(line);
    } else if (line.empty() && phys >= 0 && core >= 0) {
      pairs.emplace(phys, core);
      phys = core = -1;
    }
  }
  // The last record may end without a blank line.
  if (phys >= 0 && core >= 0) pairs.emplace(phys, core);
  return static_cast<int>(pairs.size());
}

}  // namespace detail

void set_num_threads(int n) { g_threads.exchange(n > 0 ? n : 0); }

int get_num_threads() { return g_threads.load(); }

int max_parallelism() {
  int t = g_threads.load();
  return t > 0 ? t : default_threads();
}

void parallel_for(int64_t n_items, int64_t grain, const ChunkFn& chunk) {
  (void)g_initialised;
  if (n_items <= 0) return;
  const int64_t budget = max_parallelism();
  const int64_t by_grain = grain < 1 ? n_items : (n_items + grain - 1) / grain;
  const int64_t t = std::min(by_grain, budget);
  if (t < 2 || t_in_pool) {
    chunk(0, n_items);
    return;
  }
  // Rounding up can leave trailing chunks empty: 5 items over t = 4 give per = 2, so the parts are
  // [0,2), [2,4), [4,5), and the fourth is skipped.
  const int64_t per = (n_items + t - 1) / t;
  const std::function<void(int)> job = [&](int i) {
    const int64_t b = static_cast<int64_t>(i) * per;
    const int64_t e = std::min(n_items, b + per);
    if (b < e) chunk(b, e);
  };
  Pool::instance().run(static_cast<int>(std::min<int64_t>(t, INT_MAX)), job);
}

// Takes the smaller of a work-based and a fan-out grain, then rounds up to a multiple of 8. For
// n_fft 512, 900 items and 8 threads: min(256, 29) = 29, which becomes 32.
int64_t chunk_grain(int n_fft, int64_t total) {
  constexpr int64_t kChunksPerCore = 4;
  const int64_t nf = n_fft < 1 ? 1 : n_fft;
  const int64_t work_grain = std::max<int64_t>(1, 131072 / nf);
  const int64_t fan = kChunksPerCore * max_parallelism();
  const int64_t fan_grain = std::max<int64_t>(1, (std::max<int64_t>(total, 0) + fan - 1) / fan);
  const int64_t g = std::min(work_grain, fan_grain);
  return (g + 7) & ~int64_t(7);
}

}  // namespace orvane
