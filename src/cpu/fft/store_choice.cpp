#include "cpu/fft/store_choice.h"

#include <algorithm>

#include "cpu/fft/c2c.h"
#include "cpu/fft/pool.h"

namespace orvane::cpu_engine {

namespace {

StoreChooser& chooser() {
  static StoreChooser c;
  return c;
}

}  // namespace

StoreChooser::Key StoreChooser::key_of(StoreSite site, int threads, int n, uint64_t out_bytes) {
  int lg = 0;
  while (lg < 63 && (uint64_t(2) << lg) <= out_bytes) ++lg;
  return Key{site, threads, n, lg};
}

StoreChooser::Slot& StoreChooser::find(const Key& key, bool rule) {
  Slot* slot = nullptr;
  for (Slot& s : slots_)
    if (s.key == key) slot = &s;
  if (!slot) {
    if (slots_.size() < kSlots) {
      slot = &slots_.emplace_back();
    } else {
      slot = &*std::min_element(slots_.begin(), slots_.end(),
                                [](const Slot& a, const Slot& b) { return a.used < b.used; });
      *slot = Slot{};
    }
    slot->key = key;
    slot->rule = slot->current = rule;
  }
  slot->used = ++tick_;
  return *slot;
}

double StoreChooser::Slot::cost() const {
  return filled ? *std::min_element(recent, recent + filled) : 0.0;
}

namespace {
void lower(double& best, double cost) {
  if (best == 0 || cost < best) best = cost;
}
}  // namespace

bool StoreChooser::choose(const Key& key, bool rule) {
  std::lock_guard<std::mutex> lk(mu_);
  Slot& s = find(key, rule);
  if (s.try_left > 0) return !s.current;
  if (!s.warm) return s.current;
  bool now;
  if (!s.tried()) {
    now = s.calls >= kFirstTry;
  } else {
    // At most one try a gap: after a try of streaming stores, plain ones
    // are dearer until the cache holds the batch again.
    const bool dearer = s.cost() > kSlack * s.best[s.current];
    now = ++s.since_try >= s.gap && (s.current != s.rule || dearer);
  }
  if (!now) return s.current;
  s.since_try = 0;
  s.try_left = kTryCalls[!s.current];
  s.try_cost = 0;
  return !s.current;
}

void StoreChooser::record(const Key& key, bool stream, double cost) {
  if (!(cost > 0)) return;
  std::lock_guard<std::mutex> lk(mu_);
  Slot& s = find(key, stream);
  if (!s.warm) {
    s.warm = true;
    return;
  }
  if (stream == s.current) {
    s.recent[s.next] = cost;
    s.next = (s.next + 1) % kRecent;
    s.filled = std::min(s.filled + 1, kRecent);
    lower(s.best[stream], cost);
    ++s.calls;
    return;
  }
  // A try of the other kind: its last calls count.
  if (s.try_left <= 0) return;  // a call that overlapped the end of a try
  const int counted = std::min(kRecent, kTryCalls[stream] - 1);
  if (s.try_left <= counted) lower(s.try_cost, cost);
  if (s.try_left < kTryCalls[stream] && cost > kGiveUp * s.cost()) {
    s.try_cost = cost;
    s.try_left = 1;
  }
  if (--s.try_left > 0) return;
  cost = s.try_cost;
  lower(s.best[stream], cost);
  const double mine = s.cost();
  if (cost < mine) {
    // Cheaper now: it becomes the choice, and the tries start over.
    s.current = stream;
    s.recent[0] = cost;
    s.filled = s.next = 1;
    s.gap = kFirstGap;
  } else {
    // Still dearer: its tries grow rarer, and the chosen kind's best is
    // where it stands now (a kind that grew dearer with the other is not
    // tried again until it grows dearer still).
    s.gap = std::min(2 * s.gap, kLongestGap);
    s.best[s.current] = mine;
  }
}

void StoreTrial::begin(StoreSite site, int n, uint64_t out_bytes, bool eligible, bool rule) {
  stream_ = eligible && rule;
  const int threads =
      eligible && out_bytes >= kTunedBytes && !nt_forced() ? Pool::get().batch_threads() : 0;
  if (threads >= 1 && threads <= kTunedThreads) {
    key_ = StoreChooser::key_of(site, threads, n, out_bytes);
    stream_ = chooser().choose(key_, rule);
    timed_ = true;
    bytes_ = out_bytes;
    t0_ = std::chrono::steady_clock::now();
  }
  nt_hint().store(stream_, std::memory_order_relaxed);
}

StoreTrial::~StoreTrial() {
  if (!timed_) return;
  const std::chrono::duration<double, std::nano> dt = std::chrono::steady_clock::now() - t0_;
  chooser().record(key_, stream_, dt.count() / static_cast<double>(bytes_));
}

}  // namespace orvane::cpu_engine
