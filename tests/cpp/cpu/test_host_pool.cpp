// Reuse rules, cap and drain of the host memory cache.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "core/host_pool.h"

using namespace orvane;

class HostPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { host_pool_drain(); }
  void TearDown() override { host_pool_drain(); }
};

TEST_F(HostPoolTest, SmallRequestsShareTheMinimumBlock) {
  void* a = host_alloc(0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  host_release(a);
  EXPECT_EQ(detail::host_pool_cached_bytes(), 64u);
  void* b = host_alloc(40);
  EXPECT_EQ(a, b);
  host_release(b);
}

// Blocks of 4 MiB and more start on a huge-page boundary (the hint for huge
// pages covers them whole); the whole block is writable and cached at the
// size asked for.
TEST_F(HostPoolTest, LargeBlocksStartOnHugePageBoundaries) {
  constexpr size_t kBig = (size_t{4} << 20) + 4096 + 8;
  auto* big = static_cast<unsigned char*>(host_alloc(kBig));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % (size_t{2} << 20), 0u);
  big[0] = 1;
  big[kBig - 1] = 2;
  void* just_below = host_alloc((size_t{4} << 20) - 64);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(just_below) % 64, 0u);
  host_release(big);
  host_release(just_below);
  EXPECT_EQ(detail::host_pool_cached_bytes(), kBig + (size_t{4} << 20) - 64);
}

TEST_F(HostPoolTest, BestFitWithinTwiceTheRequest) {
  void* p150 = host_alloc(150);
  void* p120 = host_alloc(120);
  host_release(p150);
  host_release(p120);
  void* got = host_alloc(100);
  EXPECT_EQ(got, p120);
  host_release(got);
  host_pool_drain();

  void* p250 = host_alloc(250);
  host_release(p250);
  void* fresh = host_alloc(100);
  EXPECT_NE(fresh, p250);  // 250 > 2 x 100: not reused
  EXPECT_EQ(detail::host_pool_cached_bytes(), 250u);
  host_release(fresh);
}

TEST_F(HostPoolTest, EqualSizesComeBackInReleaseOrder) {
  void* a = host_alloc(256);
  void* b = host_alloc(256);
  host_release(a);
  host_release(b);
  void* first = host_alloc(256);
  void* second = host_alloc(256);
  EXPECT_EQ(first, a);
  EXPECT_EQ(second, b);
  host_release(first);
  host_release(second);
}

TEST_F(HostPoolTest, ReusedBlockCountsItsFullSize) {
  void* big = host_alloc(200);
  host_release(big);
  void* got = host_alloc(120);
  ASSERT_EQ(got, big);
  host_release(got);
  EXPECT_EQ(detail::host_pool_cached_bytes(), 200u);
}

TEST_F(HostPoolTest, CapEvictsSmallestFirst) {
  const size_t GiB = size_t(1) << 30;
  void* small = host_alloc(1024);
  void* half1 = host_alloc(GiB / 2);
  void* half2 = host_alloc(GiB / 2 - 1024);
  host_release(small);
  host_release(half1);
  host_release(half2);
  EXPECT_EQ(detail::host_pool_cached_bytes(), GiB);  // exactly at the cap: all kept
  // Releasing 2048 more: the 1024 block goes first, then the 2048 block
  // itself, leaving the two halves.
  void* extra = host_alloc(2048);
  host_release(extra);
  EXPECT_EQ(detail::host_pool_cached_bytes(), GiB - 1024);
}

TEST_F(HostPoolTest, BlockAboveCapEmptiesCache) {
  void* small = host_alloc(4096);
  host_release(small);
  void* huge = host_alloc((size_t(1) << 30) + 64);
  host_release(huge);
  EXPECT_EQ(detail::host_pool_cached_bytes(), 0u);
}

TEST_F(HostPoolTest, ForeignPointersAndNull) {
  host_release(nullptr);
  host_release(std::malloc(32));  // freed, not cached
  EXPECT_EQ(detail::host_pool_cached_bytes(), 0u);
}

TEST_F(HostPoolTest, DrainWhileBlocksInUse) {
  void* live = host_alloc(512);
  void* idle = host_alloc(512);
  host_release(idle);
  host_pool_drain();
  EXPECT_EQ(detail::host_pool_cached_bytes(), 0u);
  host_release(live);  // still known: cached again
  EXPECT_EQ(detail::host_pool_cached_bytes(), 512u);
}

TEST_F(HostPoolTest, HostBufMoveLeavesSourceEmpty) {
  HostBufT<double> a(10);
  double* p = a.data();
  HostBufT<double> b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), p);
  { HostBufT<double> empty; }
  EXPECT_EQ(detail::host_pool_cached_bytes(), 0u);
}
