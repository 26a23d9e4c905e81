// The engine pool, the serial flag and the per-thread real-FFT records.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <complex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cpu/fft/c2c.h"
#include "cpu/fft/fft.h"
#include "cpu/fft/pool.h"
#include "cpu/real_fft.h"

using namespace orvane::cpu_engine;

TEST(FftPool, EveryJobOnceAndEmptyBatch) {
  Pool& p = Pool::get();
  for (int jobs : {0, 1, 2, 7, 100, 5000}) {
    std::vector<std::atomic<int>> hits(jobs > 0 ? jobs : 1);
    p.run(jobs, [&](int i) { hits[i].fetch_add(1); });
    for (int i = 0; i < jobs; ++i) ASSERT_EQ(hits[i].load(), 1) << jobs;
  }
}

TEST(FftPool, SerialFlagRunsInOrderOnCaller) {
  EXPECT_FALSE(fft_serial_flag());
  {
    SerialFFTGuard g;
    EXPECT_TRUE(fft_serial_flag());
    {
      SerialFFTGuard inner;
      EXPECT_TRUE(fft_serial_flag());
    }
    EXPECT_TRUE(fft_serial_flag());
    std::vector<int> order;
    const auto me = std::this_thread::get_id();
    Pool::get().run(50, [&](int i) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      order.push_back(i);
    });
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  }
  EXPECT_FALSE(fft_serial_flag());
  try {
    SerialFFTGuard g;
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fft_serial_flag());
}

TEST(FftPool, FirstExceptionReachesCallerOnceAndPoolStaysUsable) {
  Pool& p = Pool::get();
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    int caught = 0;
    try {
      p.run(100, [&](int i) {
        ran.fetch_add(1);
        if (i % 10 == 3) throw std::runtime_error("job failed");
      });
    } catch (const std::runtime_error& e) {
      ++caught;
      EXPECT_STREQ(e.what(), "job failed");
    }
    EXPECT_EQ(caught, 1);
    EXPECT_LE(ran.load(), 100);
    std::atomic<int> after{0};
    p.run(64, [&](int) { after.fetch_add(1); });
    EXPECT_EQ(after.load(), 64);
  }
}

TEST(FftPool, ConcurrentCallersGetCompleteBatches) {
  // Many short batches from several threads: every index of every batch
  // runs exactly once, on that batch's function.
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int b = 0; b < 300; ++b) {
        const int jobs = 2 + (b * 7 + t) % 40;
        std::vector<std::atomic<int>> hits(jobs);
        Pool::get().run(jobs, [&](int i) { hits[i].fetch_add(1); });
        for (auto& h : hits)
          if (h.load() != 1) bad.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(FftPool, ThreadCountParsing) {
  using detail::engine_thread_count;
  EXPECT_EQ(engine_thread_count(nullptr, 8), 8);
  EXPECT_EQ(engine_thread_count("1", 8), 1);
  EXPECT_EQ(engine_thread_count("3", 8), 3);
  EXPECT_EQ(engine_thread_count("0", 8), 8);
  EXPECT_EQ(engine_thread_count("junk", 8), 8);
  EXPECT_EQ(engine_thread_count("-4", 8), 1);
  EXPECT_EQ(engine_thread_count("99999999999", 8), detail::kMaxEngineThreads);
  EXPECT_EQ(engine_thread_count(nullptr, 0), 1);
}

TEST(FftPool, StreamingRuleFollowsTheWritingThreads) {
  constexpr uint64_t MiB = uint64_t(1) << 20;
  {
    // A serial caller writes alone: large outputs stream past 24 MiB.
    SerialFFTGuard g;
    EXPECT_EQ(Pool::get().batch_threads(), 1);
    EXPECT_FALSE(stream_output(24 * MiB));
    EXPECT_TRUE(stream_output(24 * MiB + 8));
    // The row routes, which copy each row out of a work area, wait for 48.
    EXPECT_FALSE(stream_row_output(48 * MiB));
    EXPECT_TRUE(stream_row_output(48 * MiB + 8));
  }
  const int t = Pool::get().batch_threads();
  EXPECT_EQ(t, Pool::get().workers() + 1);
  // Up to four threads the 24 MiB rule holds; past that each thread's share
  // must pass 12 MiB.
  const uint64_t limit = t > 4 ? uint64_t(t) * 12 * MiB : 24 * MiB;
  EXPECT_FALSE(stream_output(24 * MiB));
  EXPECT_FALSE(stream_output(limit));
  EXPECT_TRUE(stream_output(limit + 8));
  // The row routes stream past 48 MiB, and past four threads past 12 MiB a
  // thread.
  const uint64_t row_limit = std::max<uint64_t>(48 * MiB, uint64_t(t) * 12 * MiB);
  EXPECT_FALSE(stream_row_output(row_limit));
  EXPECT_TRUE(stream_row_output(row_limit + 8));
}

// The jobs cover [0, units) in order, each run at least `least` long but the
// last; returns the longest.
static int64_t check_cuts(const BatchJobs& jobs, int64_t units, int64_t least) {
  int64_t at = 0, longest = 0;
  for (int j = 0; j < jobs.count(); ++j) {
    EXPECT_EQ(jobs.begin(j), at) << units << " job " << j;
    const int64_t len = jobs.end(j) - jobs.begin(j);
    EXPECT_GT(len, 0);
    if (j + 1 < jobs.count()) {
      EXPECT_GE(len, least) << units << " job " << j;
    }
    longest = std::max(longest, len);
    at = jobs.end(j);
  }
  EXPECT_EQ(at, units);
  return longest;
}

TEST(FftPool, BatchJobsCoverTheBatchInOrder) {
  EXPECT_EQ(BatchJobs(0, 64).count(), 0);
  EXPECT_EQ(BatchJobs(-5, 64).count(), 0);
  const int t = Pool::get().batch_threads();
  for (int64_t units : {1, 7, 63, 64, 65, 1000, 16384, 1 << 20}) {
    // Short rows: long runs first, then runs down to the least length.
    const BatchJobs guided(units, 64);
    const int64_t longest = check_cuts(guided, units, 64);
    if (t > 1) {
      EXPECT_EQ(longest, std::max<int64_t>(std::min<int64_t>(64, units), units / (2 * t)));
      EXPECT_LE(guided.end(guided.count() - 1) - guided.begin(guided.count() - 1), 64);
    }
    check_cuts(BatchJobs(units, 2), units, 2);
  }
  // More than INT_MAX units still make at most INT_MAX jobs.
  EXPECT_LE(BatchJobs(int64_t(3) << 31, 1).count(), INT_MAX);
  // A serial caller runs a batch of short rows as one job, and long rows
  // (few rows a job) in jobs of their least length.
  SerialFFTGuard g;
  const BatchJobs one(16384, 64);
  EXPECT_EQ(one.count(), 1);
  check_cuts(one, 16384, 64);
  for (int64_t units : {1, 2, 7, 1000}) {
    const BatchJobs equal(units, 2);
    check_cuts(equal, units, 2);
    EXPECT_EQ(equal.count(), (units + 1) / 2);
  }
  EXPECT_LE(BatchJobs(int64_t(3) << 31, 1).count(), INT_MAX);
}

TEST(FftPool, SerialAndPooledResultsIdentical) {
  for (int n : {1024, 1009, 44}) {
    const int64_t rows = 37;
    std::vector<std::complex<double>> x(rows * n);
    for (size_t i = 0; i < x.size(); ++i) x[i] = {std::sin(i * 0.37), std::cos(i * 1.3)};
    std::vector<std::complex<double>> a(x.size()), b(x.size());
    fft_c2c<double>(x.data(), a.data(), rows, n, false);
    {
      SerialFFTGuard g;
      fft_c2c<double>(x.data(), b.data(), rows, n, false);
    }
    EXPECT_EQ(a, b) << n;
    std::vector<double> r(rows * n);
    for (size_t i = 0; i < r.size(); ++i) r[i] = std::sin(i * 0.11);
    std::vector<std::complex<double>> ra(rows * (n / 2 + 1)), rb(ra.size());
    rfft<double>(r.data(), ra.data(), rows, n);
    {
      SerialFFTGuard g;
      rfft<double>(r.data(), rb.data(), rows, n);
    }
    EXPECT_EQ(ra, rb) << n;
  }
}

TEST(RealFFTRecords, GroupSizesAndIdentity) {
  using orvane::cpu::RealFFT;
  using orvane::cpu::thread_plan;
  EXPECT_EQ(thread_plan<double>(2048).group(), 8);
  EXPECT_EQ(&thread_plan<double>(2048), &thread_plan<double>(2048));
  const void* mine = &thread_plan<double>(2048);
  const void* other = nullptr;
  std::thread([&] { other = &thread_plan<double>(2048); }).join();
  EXPECT_NE(mine, other);
  const std::pair<int, int> cases[] = {{16, 64}, {32, 32}, {1000, 16}, {1024, 16}, {3000, 5},
                                       {8192, 2}, {100000, 1}, {100, 64}, {1001, 64},
                                       {2047, 32}, {4097, 8}};
  for (auto [n, g] : cases) EXPECT_EQ(RealFFT<double>::group_for(n), g) << n;
  EXPECT_EQ(RealFFT<float>::group_for(100), 128);
  EXPECT_EQ(RealFFT<float>::group_for(16), 128);
  EXPECT_EQ(RealFFT<float>::group_for(4097), 16);
}

TEST(RealFFTRecords, ForwardStrideAndInverseOverloads) {
  auto& rf = orvane::cpu::thread_plan<double>(64);
  const int G = rf.group(), H = rf.half(), n = rf.n();
  for (int g = 0; g < G; ++g)
    for (int t = 0; t < n; ++t) rf.in(g)[t] = std::cos(0.1 * t * (g + 1));
  std::vector<std::complex<double>> tight(G * H), loose(G * (H + 3), {42, 42});
  rf.forward_group(tight.data(), H);
  rf.forward_group(loose.data(), H + 3);
  for (int g = 0; g < G; ++g) {
    for (int k = 0; k < H; ++k) EXPECT_EQ(loose[g * (H + 3) + k], tight[g * H + k]);
    for (int k = H; k < H + 3; ++k) EXPECT_EQ(loose[g * (H + 3) + k], std::complex<double>(42, 42));
  }
  // Unnormalised inverse: an impulse at bin 0 gives rows of ones; the edge
  // bins' imaginary parts are ignored.
  std::vector<std::complex<double>> Z(2 * H, {0, 0});
  Z[0] = {1, 5};
  Z[H] = {1, 0};
  Z[H - 1] = {0, 7};
  Z[2 * H - 1] = {0, 0};
  std::vector<double> x(2 * (n + 1), -1);
  rf.inverse_group(Z.data(), H, x.data(), n + 1, 2);
  for (int i = 0; i < 2; ++i) {
    for (int t = 0; t < n; ++t) EXPECT_NEAR(x[i * (n + 1) + t], 1.0, 1e-12);
    EXPECT_EQ(x[i * (n + 1) + n], -1);
  }
  std::vector<double> re(G * H, 0), im(G * H, 0), xs(G * n);
  for (int g = 0; g < G; ++g) re[g * H] = 1;
  rf.inverse_group(re.data(), im.data(), H, xs.data(), n);
  for (double v : xs) EXPECT_NEAR(v, 1.0, 1e-12);
}
