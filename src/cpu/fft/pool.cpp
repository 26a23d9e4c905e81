#include "cpu/fft/pool.h"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>
#include <system_error>

#include "core/cpu_affinity.h"

namespace orvane::cpu_engine {
namespace {

inline void cpu_relax() { _mm_pause(); }

Pool* g_pool = nullptr;

}  // namespace

namespace detail {
int engine_thread_count(const char* env, unsigned hardware) {
  long n = static_cast<long>(hardware);
  if (env) {
    long v = std::strtol(env, nullptr, 10);
    if (v != 0) n = v;
  }
  if (n < 1) n = 1;
  if (n > kMaxEngineThreads) n = kMaxEngineThreads;
  return static_cast<int>(n);
}
}  // namespace detail

BatchJobs::BatchJobs(int64_t units, int64_t min_units) : units_(std::max<int64_t>(units, 0)) {
  // At most INT_MAX jobs, however small min_units is.
  per_ = std::max<int64_t>({1, min_units, (units_ + INT_MAX - 1) / INT_MAX});
  const int64_t threads = Pool::get().batch_threads();
  if (units_ == 0 || (per_ < kMinGuidedUnits && threads < 2)) return;
  cuts_.push_back(0);
  for (int64_t at = 0; at < units_;) {
    at += threads < 2 ? units_ : std::max(per_, (units_ - at) / (2 * threads));
    cuts_.push_back(std::min(at, units_));
  }
}

bool& fft_serial_flag() {
  static thread_local bool flag = false;
  return flag;
}

Pool& Pool::get() {
  static Pool pool;
  return pool;
}

Pool::Pool() {
  // The automatic count never exceeds the CPUs the process may run on.
  const unsigned hw = std::thread::hardware_concurrency();
  const int n = detail::engine_thread_count(std::getenv("ORVANE_CPU_THREADS"),
                                            unsigned(bound_by_affinity(int(hw))));
  workers_.reserve(static_cast<size_t>(n > 1 ? n - 1 : 0));
  for (int i = 1; i < n; ++i) {
    try {
      workers_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      break;  // go on with the workers the platform gave us
    }
  }
  g_pool = this;
  pthread_atfork(nullptr, nullptr, &Pool::after_fork_child);
}

// In a fork child only the forking thread exists: the workers are gone and
// any of the mutexes may have been inherited locked.  Fresh mutexes, and
// every batch runs on the caller from now on.
void Pool::after_fork_child() {
  Pool* p = g_pool;
  if (!p) return;
  new (&p->run_mu_) std::mutex();
  new (&p->mu_) std::mutex();
  new (&p->cv_) std::condition_variable();
  p->orphaned_.store(true, std::memory_order_relaxed);
}

Pool::~Pool() {
  if (orphaned_.load(std::memory_order_relaxed)) {
    // These thread handles name threads of the parent: never join them, and
    // keep std::thread's destructor from seeing them as joinable.
    for (auto& t : workers_) new (&t) std::thread();
    workers_.clear();
    g_pool = nullptr;
    return;
  }
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lk(mu_);
    const uint64_t t = ticket_.load();
    ticket_.store(pack(static_cast<uint32_t>(t >> 32) + 1, 0xffffffffu));
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  g_pool = nullptr;
}

int Pool::spin_us() {
  static const int us = [] {
    const char* s = std::getenv("ORVANE_CPU_SPIN_US");
    return s ? static_cast<int>(std::strtol(s, nullptr, 10)) : 150;
  }();
  return us;
}

int Pool::batch_threads() const {
  if (workers_.empty() || fft_serial_flag() || orphaned_.load(std::memory_order_relaxed))
    return 1;
  return workers() + 1;
}

void Pool::run(int jobs, const std::function<void(int)>& fn) {
  if (jobs <= 0) return;
  if (jobs == 1 || batch_threads() == 1) {
    for (int i = 0; i < jobs; ++i) fn(i);
    return;
  }
  std::lock_guard<std::mutex> run_lock(run_mu_);
  const uint32_t gen = static_cast<uint32_t>(ticket_.load() >> 32) + 1;
  error_ = nullptr;
  done_.store(0, std::memory_order_relaxed);
  fn_.store(&fn, std::memory_order_relaxed);
  jobs_.store(pack(gen, static_cast<uint32_t>(jobs)), std::memory_order_relaxed);
  {
    // A worker about to sleep checks the ticket under mu_.
    std::lock_guard<std::mutex> lk(mu_);
    ticket_.store(pack(gen, 0), std::memory_order_release);
  }
  cv_.notify_all();
  drain(gen);
  while (done_.load(std::memory_order_acquire) < jobs) cpu_relax();
  fn_.store(nullptr, std::memory_order_relaxed);
  if (error_) {
    std::exception_ptr e = error_;
    error_ = nullptr;
    std::rethrow_exception(e);
  }
}

void Pool::drain(uint32_t gen) {
  const uint64_t jw = jobs_.load(std::memory_order_acquire);
  if (static_cast<uint32_t>(jw >> 32) != gen) return;  // batch already over
  const uint32_t jobs = static_cast<uint32_t>(jw);
  int64_t did = 0;
  uint64_t t = ticket_.load(std::memory_order_acquire);
  for (;;) {
    if (static_cast<uint32_t>(t >> 32) != gen) break;
    const uint32_t i = static_cast<uint32_t>(t);
    if (i >= jobs) break;
    if (!ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel,
                                       std::memory_order_acquire))
      continue;
    // Index i of this batch is ours: the batch cannot end before we report
    // it, so fn_ is still this batch's function.
    try {
      (*fn_.load(std::memory_order_acquire))(static_cast<int>(i));
      ++did;
      t = ticket_.load(std::memory_order_acquire);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (!error_) error_ = std::current_exception();
      }
      // Close the batch: jobs not yet handed out will never start.
      uint64_t cur = ticket_.load(std::memory_order_acquire);
      uint32_t skipped = 0;
      while (static_cast<uint32_t>(cur >> 32) == gen &&
             static_cast<uint32_t>(cur) < jobs) {
        if (ticket_.compare_exchange_weak(cur, pack(gen, jobs),
                                          std::memory_order_acq_rel,
                                          std::memory_order_acquire)) {
          skipped = jobs - static_cast<uint32_t>(cur);
          break;
        }
      }
      did += 1 + skipped;
      break;
    }
  }
  if (did > 0) done_.fetch_add(did, std::memory_order_acq_rel);
}

void Pool::worker() {
  // Generation 0 precedes every batch. A worker whose thread starts late must
  // not take the current generation as already seen: at a quick process exit
  // that is the shutdown's own, and the worker would sleep through it.
  uint32_t seen = 0;
  for (;;) {
    auto gen_of = [this] {
      return static_cast<uint32_t>(ticket_.load(std::memory_order_acquire) >> 32);
    };
    bool have_deadline = false;
    std::chrono::steady_clock::time_point spin_end;
    uint64_t spins = 0;
    while (gen_of() == seen) {
      cpu_relax();
      if (++spins % 256 != 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!have_deadline) {
        spin_end = now + std::chrono::microseconds(spin_us());
        have_deadline = true;
      } else if (now >= spin_end) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return gen_of() != seen; });
        break;
      }
    }
    seen = gen_of();
    if (stop_.load()) return;
    drain(seen);
  }
}

}  // namespace orvane::cpu_engine
