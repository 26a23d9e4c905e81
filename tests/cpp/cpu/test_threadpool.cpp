// Splitting, nesting, exceptions and fork safety of parallel_for.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/cpu_affinity.h"
#include "core/threadpool.h"

using orvane::parallel_for;
using Parts = std::vector<std::pair<int64_t, int64_t>>;

namespace {

// Sets the thread count for one scope and puts the previous value back in the destructor, so a
// test that returns early from a failed ASSERT still leaves later tests with the old setting.
struct Budget {
  explicit Budget(int n) : old(orvane::get_num_threads()) { orvane::set_num_threads(n); }
  ~Budget() { orvane::set_num_threads(old); }
  int old;
};

// Records each [begin, end) range the body receives. Bodies may run on several threads, so the
// mutex guards the vector, and the sort removes the dependence on which part finished first.
Parts parts_of(int64_t n, int64_t grain) {
  Parts parts;
  std::mutex mu;
  parallel_for(n, grain, [&](int64_t b, int64_t e) {
    std::lock_guard<std::mutex> lk(mu);
    parts.emplace_back(b, e);
  });
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace

TEST(ParallelFor, SplitsAsSpecified) {
  struct Case { int64_t n, grain; int budget; Parts want; };
  // Part length is n divided by the part count, rounded up: 10 over 4 gives 3, so the last part
  // holds only [9, 10). With 16 items and grain 8, only two parts are expected although the budget
  // is 4.
  const Case cases[] = {
      {0, 1, 4, {}},
      {-5, 1, 4, {}},
      {10, 1, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {10, 0, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {100, 8, 4, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},
      {9, 1, 4, {{0, 3}, {3, 6}, {6, 9}}},     // empty fourth part skipped
      {16, 8, 4, {{0, 8}, {8, 16}}},           // grain bounds the part count
      {7, 100, 4, {{0, 7}}},                   // one part: inline
      {1000, 1, 1, {{0, 1000}}},               // budget 1: inline
  };
  for (const auto& c : cases) {
    Budget b(c.budget);
    EXPECT_EQ(parts_of(c.n, c.grain), c.want) << "n=" << c.n << " grain=" << c.grain;
  }
}

TEST(ParallelFor, BudgetAboveHardwareUsesEveryPart) {
  Budget b(64);
  Parts p = parts_of(640, 1);
  ASSERT_EQ(p.size(), 64u);
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_EQ(p[i].first, int64_t(10 * i));
    EXPECT_EQ(p[i].second, int64_t(10 * i + 10));
  }
}

TEST(ParallelFor, NestedCallsRunInline) {
  Budget b(4);
  std::atomic<int> inner_calls{0}, bad{0};
  // Eight items at budget 4 make four outer parts of two items, hence four inner calls, each
  // expected to see the whole range [0, 1000). The counters are atomic because outer bodies can
  // run concurrently.
  parallel_for(8, 1, [&](int64_t, int64_t) {
    parallel_for(1000, 1, [&](int64_t ib, int64_t ie) {
      ++inner_calls;
      if (ib != 0 || ie != 1000) ++bad;
    });
  });
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(inner_calls.load(), 4);  // one inline call per outer part
}

TEST(ParallelFor, FirstExceptionReachesCallerAndPoolStaysUsable) {
  Budget b(4);
  std::atomic<int> started{0};
  // Two of the four one-item parts throw, yet only one exception can reach the caller. The check
  // covers its type, not which part it came from.
  EXPECT_THROW(parallel_for(4, 1, [&](int64_t begin, int64_t) {
                 ++started;
                 if (begin == 0 || begin == 2) throw std::runtime_error("part failed");
               }),
               std::runtime_error);
  // The next run covers everything.
  std::atomic<int64_t> sum{0};
  parallel_for(1000, 1, [&](int64_t b2, int64_t e2) {
    for (int64_t i = b2; i < e2; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 999 * 1000 / 2);
}

TEST(ParallelFor, ForkedChildRunsWithAFreshPool) {
  Budget b(4);
  // Only the thread that calls fork exists in the child, so the child cannot rely on workers
  // started here.
  parallel_for(100, 1, [](int64_t, int64_t) {});  // parent pool exists
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic<int64_t> sum{0};
    parallel_for(100, 1, [&](int64_t b2, int64_t e2) {
      for (int64_t i = b2; i < e2; ++i) sum += i;
    });
    // Leaves without running the remaining tests or exit handlers in the child; the verdict
    // travels in the exit status. 4950 is 0 + 1 + ... + 99.
    _exit(sum.load() == 4950 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // False if a signal killed the child, in which case the exit status below would mean nothing.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChunkGrain, MatchesRuleAndNeverDividesByZero) {
  Budget b(8);
  // At count 100000, length 1024 gives 128 and length 100000 gives 8, the smallest grain expected
  // here.
  EXPECT_EQ(orvane::chunk_grain(1024, 100000), 128);
  EXPECT_EQ(orvane::chunk_grain(1024, 10), 8);
  EXPECT_EQ(orvane::chunk_grain(100000, 100000), 8);
  EXPECT_EQ(orvane::chunk_grain(0, 100), 8);   // length below 1 counts as 1
  EXPECT_EQ(orvane::chunk_grain(-7, 0), 8);
  EXPECT_EQ(orvane::chunk_grain(1, 1 << 20), 32768);
}

TEST(ThreadBudget, EnvironmentParsing) {
  using orvane::detail::parse_thread_budget;
  EXPECT_EQ(parse_thread_budget(nullptr, nullptr), 0);
  EXPECT_EQ(parse_thread_budget("12xyz", "3"), 12);
  // Zero is a valid first value and wins over the 8, whereas the negative value below falls
  // through to the second argument.
  EXPECT_EQ(parse_thread_budget("0", "8"), 0);
  EXPECT_EQ(parse_thread_budget("-3", "5"), 5);
  EXPECT_EQ(parse_thread_budget("5000", nullptr), 0);
  EXPECT_EQ(parse_thread_budget("", "0"), 0);
  EXPECT_EQ(parse_thread_budget(nullptr, "4096"), 4096);
  using orvane::detail::parse_blocktime_ns;
  // Input is in milliseconds and the result in nanoseconds: the default is 20 ms, and 100000 is
  // the largest value accepted.
  EXPECT_EQ(parse_blocktime_ns(nullptr), 20000000);
  EXPECT_EQ(parse_blocktime_ns("0"), 0);
  EXPECT_EQ(parse_blocktime_ns("100000"), int64_t(100000) * 1000000);
  EXPECT_EQ(parse_blocktime_ns("100001"), 20000000);
  EXPECT_EQ(parse_blocktime_ns("-1"), 20000000);
  EXPECT_EQ(parse_blocktime_ns("soon"), 20000000);
}

TEST(ThreadBudget, SetAndQuery) {
  // Here mainly to restore the setting after the direct set_num_threads calls below.
  Budget b(0);
  orvane::set_num_threads(-5);
  EXPECT_EQ(orvane::get_num_threads(), 0);
  EXPECT_GE(orvane::max_parallelism(), 1);
  orvane::set_num_threads(6);
  EXPECT_EQ(orvane::max_parallelism(), 6);
}

TEST(PhysicalCores, CountsDistinctSocketCorePairs) {
  // Two sockets, 8 cores each, 2 hardware threads per core.
  const char* path = "/tmp/orvane_cpuinfo_test";
  {
    std::ofstream f(path);
    // Writes 32 records with 16 distinct pairs. Core ids repeat across sockets, so counting them
    // alone would give 8.
    for (int s = 0; s < 2; ++s)
      for (int c = 0; c < 8; ++c)
        for (int h = 0; h < 2; ++h)
          f << "processor\t: x\nphysical id\t: " << s << "\ncore id\t\t: " << c << "\nflags\t: a\n\n";
  }
  EXPECT_EQ(orvane::detail::count_physical_cores(path), 16);
  {
    // Reopening truncates the earlier records, and the closing scope flushes the file before it is
    // read. Without socket and core ids the expected count is 0.
    std::ofstream f(path);
    f << "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n";
  }
  EXPECT_EQ(orvane::detail::count_physical_cores(path), 0);
  std::remove(path);
  EXPECT_EQ(orvane::detail::count_physical_cores("/nonexistent/cpuinfo"), 0);
}

TEST(Affinity, BoundsCountsToTheCpusTheThreadMayUse) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  const int n = CPU_COUNT(&all);
  EXPECT_EQ(orvane::affinity_cpu_count(), n);
  EXPECT_EQ(orvane::bound_by_affinity(n + 5), n);  // unrestricted: only the mask bounds
  EXPECT_EQ(orvane::bound_by_affinity(1), 1);
  // With a single CPU, narrowing the mask would change nothing to observe.
  if (n < 2) GTEST_SKIP() << "needs two CPUs";
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(orvane::affinity_cpu_count(), 1);
  EXPECT_EQ(orvane::bound_by_affinity(8), 1);
  // Gives the thread its saved mask back, so later tests are not confined to one CPU. The checks
  // just above are EXPECTs, so their failure still reaches this line.
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}
