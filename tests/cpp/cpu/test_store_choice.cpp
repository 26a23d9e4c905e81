// The store kind chooser of large batches: the size rule's kind, one try of
// the other, then the cheaper; tries again when the chosen kind grows
// dearer, or, away from the rule's kind, at growing gaps. The costs below
// model the host: a kind whose cost depends on how many calls of the same
// kind came before (plain stores run faster as the cache fills with the
// batch), and phases in which the cheaper kind changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "cpu/fft/store_choice.h"

using orvane::cpu_engine::StoreChooser;
using orvane::cpu_engine::StoreSite;

namespace {

// cost(call, stream, calls of the same kind right before this one).
using Cost = std::function<double(int, bool, int)>;

// Runs calls of one kind of batch; returns the kinds chosen.
std::vector<bool> run(StoreChooser& ch, const StoreChooser::Key& key, bool rule, int calls,
                      const Cost& cost) {
  std::vector<bool> kinds;
  int same = 0;
  for (int i = 0; i < calls; ++i) {
    const bool s = ch.choose(key, rule);
    same = (i > 0 && kinds.back() == s) ? same + 1 : 0;
    ch.record(key, s, cost(i, s, same));
    kinds.push_back(s);
  }
  return kinds;
}

// The first calls of the runs of kind (the tries, for the kind not chosen).
std::vector<int> runs_of(const std::vector<bool>& kinds, bool kind, int from = 0) {
  std::vector<int> at;
  for (int i = std::max(from, 0); i < int(kinds.size()); ++i)
    if (kinds[i] == kind && (i == 0 || kinds[i - 1] != kind)) at.push_back(i);
  return at;
}

int count_of(const std::vector<bool>& kinds, bool kind, int from, int to) {
  return int(std::count(kinds.begin() + from, kinds.begin() + to, kind));
}

const StoreChooser::Key kKey = StoreChooser::key_of(StoreSite::RfftRows, 1, 8192, 33u << 20);
// The first call of the other kind: after the warm-up and the rule's calls.
constexpr int kFirstTry = 1 + StoreChooser::kFirstTry;
constexpr int kTry(bool stream) { return StoreChooser::kTryCalls[stream]; }

}  // namespace

TEST(StoreChooser, RuleFirstThenTheCheaperKindWithRarerTries) {
  for (bool rule : {false, true}) {
    for (bool cheap : {false, true}) {
      SCOPED_TRACE(testing::Message() << "rule " << rule << " cheaper " << cheap);
      StoreChooser ch;
      const auto kinds =
          run(ch, kKey, rule, 1500, [&](int, bool s, int) { return s == cheap ? 1.0 : 1.3; });
      // The warm-up call (not counted) and the rule's calls; then a whole try
      // of the other kind.
      for (int i = 0; i < kFirstTry; ++i) EXPECT_EQ(kinds[i], rule);
      for (int i = 0; i < kTry(!rule); ++i) EXPECT_EQ(kinds[kFirstTry + i], !rule);
      const int settled = kFirstTry + kTry(!rule);
      const std::vector<int> tries = runs_of(kinds, !cheap, settled);
      if (cheap == rule) {
        // The rule's kind at its best cost: no more tries.
        EXPECT_TRUE(tries.empty());
        continue;
      }
      // Away from the rule's kind: whole tries of it, each gap twice the last
      // up to the longest.
      ASSERT_GE(tries.size(), 4u);
      const int len = kTry(!cheap);
      int gap = StoreChooser::kFirstGap;
      for (size_t i = 0; i < tries.size(); ++i) {
        for (int k = 0; k < len && tries[i] + k < int(kinds.size()); ++k)
          EXPECT_EQ(kinds[tries[i] + k], !cheap) << "try at " << tries[i];
        if (i == 0) continue;
        gap = std::min(2 * gap, StoreChooser::kLongestGap);
        EXPECT_EQ(tries[i] - tries[i - 1], gap + len - 1);
      }
      EXPECT_LE(count_of(kinds, !cheap, settled, int(kinds.size())), int(tries.size()) * len);
      EXPECT_LT(tries.size(), 12u);
    }
  }
}

TEST(StoreChooser, PlainStoresAreMeasuredOnceTheCacheHoldsTheBatch) {
  // A quiet host: plain calls start at 1.3 and fall to 1.0 over ten calls of
  // their own; streamed calls cost 1.08 (1.2 right after plain ones). The
  // first plain calls look dearer than streaming, but the chooser measures
  // plain stores only after enough of them.
  auto quiet = [](int, bool s, int same) {
    if (s) return same == 0 ? 1.2 : 1.08;
    return 1.0 + 0.3 * std::max(0, 10 - same) / 10.0;
  };
  for (bool rule : {false, true}) {
    StoreChooser ch;
    const auto kinds = run(ch, kKey, rule, 2000, quiet);
    EXPECT_GE(count_of(kinds, false, 500, 700), 200 - kTry(true)) << "rule " << rule;
    EXPECT_LE(count_of(kinds, true, 1000, 2000), 4 * kTry(true)) << "rule " << rule;
  }
}

TEST(StoreChooser, ATryFarDearerEndsEarly) {
  // Streaming the rule's kind and cheaper, dearer than its best after call
  // 100; plain twice as dear still: its tries end after their second call.
  StoreChooser ch;
  const auto kinds = run(ch, kKey, true, 600, [](int i, bool s, int) {
    return s ? (i < 100 ? 1.0 : 1.6) : 3.2;
  });
  const auto tries = runs_of(kinds, false, 1);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_GE(tries[1], 100);
  for (int t : tries) {
    EXPECT_FALSE(kinds[t + 1]);
    EXPECT_TRUE(kinds[t + 2]) << "try at " << t;
  }
}

TEST(StoreChooser, FollowsAChangeOfTheCheaperKind) {
  StoreChooser ch;
  // Plain cheaper for 400 calls, streaming cheaper after.
  auto cost = [](int i, bool s, int) { return i < 400 ? (s ? 1.25 : 1.0) : (s ? 1.0 : 1.4); };
  const auto kinds = run(ch, kKey, false, 1200, cost);
  EXPECT_EQ(count_of(kinds, true, kFirstTry + kTry(true), 400), 0);
  // Plain grows dearer than its best: streaming is tried within a gap and
  // taken, and plain only tried after that.
  const auto after = runs_of(kinds, true, 400);
  ASSERT_FALSE(after.empty());
  EXPECT_LE(after[0] - 400, 2 * StoreChooser::kFirstGap);
  EXPECT_LE(runs_of(kinds, false, after[0]).size(), 6u);
  EXPECT_LE(count_of(kinds, false, after[0], 1200), 6 * kTry(false));
}

TEST(StoreChooser, NoSwitchWhenBothKindsGrowDearer) {
  StoreChooser ch;
  // Plain cheaper against a streaming rule; after call 200 both kinds cost
  // twice as much: plain stays the choice.
  auto cost = [](int i, bool s, int) { return (i < 200 ? 1.0 : 2.0) * (s ? 1.2 : 1.0); };
  const auto kinds = run(ch, kKey, true, 800, cost);
  const int settled = kFirstTry + kTry(false);
  EXPECT_LE(runs_of(kinds, true, settled).size(), 7u);
  EXPECT_LE(count_of(kinds, true, settled, 800), 7 * kTry(true));
}

TEST(StoreChooser, OneSlowCallDoesNotStartATry) {
  StoreChooser ch;
  // Streaming 20 % dearer; one plain call in a hundred three times as slow.
  auto cost = [](int i, bool s, int) { return s ? 1.2 : (i % 100 == 50 ? 3.0 : 1.0); };
  const auto kinds = run(ch, kKey, false, 1000, cost);
  EXPECT_EQ(runs_of(kinds, true).size(), 1u);
}

TEST(StoreChooser, KindsOfBatchKeepTheirOwnCosts) {
  StoreChooser ch;
  const auto a = StoreChooser::key_of(StoreSite::C2CRows, 1, 1024, 33u << 20);
  const auto b = StoreChooser::key_of(StoreSite::C2CRows, 2, 1024, 33u << 20);
  const auto c = StoreChooser::key_of(StoreSite::C2CRows, 1, 1024, 67u << 20);
  const auto d = StoreChooser::key_of(StoreSite::C2CRows, 1, 256, 33u << 20);
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(a == d);
  EXPECT_FALSE(a == StoreChooser::key_of(StoreSite::ShortC2C, 1, 1024, 33u << 20));
  EXPECT_TRUE(a == StoreChooser::key_of(StoreSite::C2CRows, 1, 1024, 40u << 20));
  for (int i = 0; i < 60; ++i) {
    for (auto [key, cheap] :
         {std::pair{a, true}, std::pair{b, false}, std::pair{c, true}, std::pair{d, false}}) {
      const bool s = ch.choose(key, false);
      ch.record(key, s, s == cheap ? 1.0 : 2.0);
    }
  }
  EXPECT_TRUE(ch.choose(a, false));
  EXPECT_FALSE(ch.choose(b, false));
  EXPECT_TRUE(ch.choose(c, false));
  EXPECT_FALSE(ch.choose(d, false));
}

TEST(StoreChooser, ANewKindOfBatchReplacesTheOneUnusedLongest) {
  StoreChooser ch;
  auto key = [](int n) { return StoreChooser::key_of(StoreSite::RfftRows, 1, n, 33u << 20); };
  // Streaming cheaper against a plain rule: after the first try, and before
  // the next, each key's choice is streaming.
  auto call = [&](int n) {
    const bool s = ch.choose(key(n), false);
    ch.record(key(n), s, s ? 1.0 : 2.0);
  };
  const int calls = kFirstTry + kTry(true) + 2;
  for (int n = 1; n <= int(StoreChooser::kSlots); ++n)
    for (int i = 0; i < calls; ++i) call(n);
  call(1);                                    // 2 is now the one unused longest
  call(int(StoreChooser::kSlots) + 1);        // and makes way
  EXPECT_TRUE(ch.choose(key(1), false));
  EXPECT_TRUE(ch.choose(key(3), false));
  EXPECT_FALSE(ch.choose(key(2), false));  // back to the rule
}

TEST(StoreChooser, UnmeasuredCostsAreIgnored) {
  StoreChooser ch;
  for (int i = 0; i < 20; ++i) {
    const bool s = ch.choose(kKey, true);
    EXPECT_TRUE(s);
    ch.record(kKey, s, 0.0);  // a call too short for the clock
  }
}
