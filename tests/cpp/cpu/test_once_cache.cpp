// The process-wide table caches: one build per key, the same object for every
// thread, whichever thread asks first and however often.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "cpu/fft/once_cache.h"

using orvane::cpu_engine::OnceCache;

TEST(OnceCache, OneBuildPerKeyAndOneObjectForAllThreads) {
  OnceCache<int, std::vector<int>> cache;
  std::atomic<int> builds{0};
  constexpr int kThreads = 8, kKeys = 40;
  std::vector<std::vector<const std::vector<int>*>> got(kThreads,
                                                        std::vector<const std::vector<int>*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (int i = 0; i < kKeys; ++i) {
          const int key = (i * 7 + t) % kKeys;  // each thread in its own order
          const auto& v = cache.get(key, [&] {
            ++builds;
            return std::vector<int>(size_t(key) + 1, key);
          });
          ASSERT_EQ(v.size(), size_t(key) + 1);
          ASSERT_EQ(v.back(), key);
          if (round == 0) got[t][key] = &v;
          else ASSERT_EQ(got[t][key], &v);
        }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds.load(), kKeys);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

TEST(OnceCache, TwoCachesOfOneTypeKeepTheirOwnValues) {
  // Each thread remembers its lookups per cache, not per key alone.
  OnceCache<int, std::vector<int>> a, b;
  const auto& va = a.get(1, [] { return std::make_unique<std::vector<int>>(1, 10); });
  const auto& vb = b.get(1, [] { return std::make_unique<std::vector<int>>(2, 20); });
  EXPECT_EQ(va, std::vector<int>(1, 10));
  EXPECT_EQ(vb, std::vector<int>(2, 20));
  EXPECT_EQ(&a.get(1, [] { return std::vector<int>(); }), &va);
}
