// The FFT engine's own worker pool and the per-thread serial flag.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::cpu_engine {

// Runs the jobs of one FFT batch on the workers and the calling thread.
// Batches are served one at a time; a caller whose serial flag is set, or a
// pool without workers, runs its jobs inline.
class Pool {
 public:
  static Pool& get();

  // Calls fn(i) once for every i in [0, jobs); returns when all have
  // finished.  The first exception a job throws is rethrown here.
  void run(int jobs, const std::function<void(int)>& fn);

  int workers() const { return static_cast<int>(workers_.size()); }

  // The threads a batch started now on the calling thread runs on: the
  // workers and the caller, or 1 where run() would run it inline.
  int batch_threads() const;

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  Pool();
  void drain(uint32_t gen);
  void worker();
  static int spin_us();
  static void after_fork_child();

  // A batch is published as one word: the generation in the high half, the
  // next job index in the low half.  A worker claims index i only through a
  // compare-exchange on the word of the generation it saw, so a worker that
  // wakes late can never take an index of a later batch.
  static uint64_t pack(uint32_t gen, uint32_t v) {
    return (static_cast<uint64_t>(gen) << 32) | v;
  }

  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<const std::function<void(int)>*> fn_{nullptr};
  std::atomic<uint64_t> jobs_{0};    // generation | job count
  std::atomic<uint64_t> ticket_{0};  // generation | next index
  std::atomic<int64_t> done_{0};
  std::atomic<bool> stop_{false};
  std::mutex run_mu_;
  std::exception_ptr error_;
  // Set in a fork child: the inherited workers do not exist there.
  std::atomic<bool> orphaned_{false};
};

// Runs fn(lo, hi) over [0, units) as at most `jobs` runs of nearly equal
// length on the engine pool.
template <typename Fn>
void run_units(int64_t units, int64_t jobs, Fn&& fn) {
  if (units <= 0) return;
  if (jobs > units) jobs = units;
  if (jobs < 1) jobs = 1;
  const int64_t per = (units + jobs - 1) / jobs;
  Pool::get().run(static_cast<int>((units + per - 1) / per), [&](int j) {
    const int64_t lo = j * per;
    fn(lo, lo + per < units ? lo + per : units);
  });
}

// The jobs of a batch of `units` (rows, groups of rows) in the order the pool
// hands them out: each takes what is left over twice the batch's threads,
// at least min_units, so the first jobs are long runs through the batch
// (fewer cold starts of the fetch ahead, fewer jumps between the threads'
// streams) and the last ones short (no thread is left finishing a long job
// while the others wait). A batch on one thread is one job.
// On one core, jobs whose least length is below kMinGuidedUnits (long rows)
// keep that length: their rows fetch ahead within a job (kMaxFetchRowBytes
// stops that on several threads), and along one long run that measured
// 10-50 % slower (rows of 8192 and 16384 points).
// Measured against equal jobs of about 16384 points: eight threads, in C++,
// c2c f32 16384x256 0.514-0.519 -> 0.486-0.501 ms, 8192x512 0.573-0.582 ->
// 0.546-0.555; tile groups and short rows (rows of 12-100 points) 2-16 %,
// processes alternated; one core (one job) c2r f64 rows of 256 and 1024
// points 5 % and 17 % faster, the rest level to 7 % faster.
class BatchJobs {
 public:
  static constexpr int64_t kMinGuidedUnits = 8;

  BatchJobs(int64_t units, int64_t min_units);
  int count() const {
    return cuts_.empty() ? static_cast<int>((units_ + per_ - 1) / per_)
                         : static_cast<int>(cuts_.size()) - 1;
  }
  int64_t begin(int j) const { return cuts_.empty() ? j * per_ : cuts_[size_t(j)]; }
  int64_t end(int j) const {
    return cuts_.empty() ? std::min(units_, (j + 1) * per_) : cuts_[size_t(j) + 1];
  }

 private:
  int64_t units_ = 0, per_ = 1;
  std::vector<int64_t> cuts_;  // guided jobs: their bounds; else jobs of per_
};

// The calling thread's serial flag: while set, engine calls made on this
// thread run all their jobs on it.
bool& fft_serial_flag();

struct SerialFFTGuard {
  bool prev;
  SerialFFTGuard() : prev(fft_serial_flag()) { fft_serial_flag() = true; }
  ~SerialFFTGuard() { fft_serial_flag() = prev; }
  SerialFFTGuard(const SerialFFTGuard&) = delete;
  SerialFFTGuard& operator=(const SerialFFTGuard&) = delete;
};

namespace detail {
// Worker count for a given ORVANE_CPU_THREADS text and hardware count,
// counting the caller: at least 1, at most kMaxEngineThreads.
int engine_thread_count(const char* env, unsigned hardware);
constexpr int kMaxEngineThreads = 256;
}  // namespace detail

}  // namespace orvane::cpu_engine
