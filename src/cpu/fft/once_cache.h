// Process-wide caches of values built once per key and never changed or
// freed afterwards: twiddle tables and plans.
#pragma once
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orvane::cpu_engine {

// The lock is taken only on a thread's first request for a key; after that
// the thread finds the value in a map of its own. The tile passes ask for
// their tables once per group and pass: on eight threads a shared lock there
// cost as much as the arithmetic (29330 double rows of 143 points, the
// passes alone: 2.29 ms against 1.17).
template <class Key, class V>
class OnceCache {
 public:
  // The value of key, made by build() (returning V or a unique_ptr to V) on
  // the first request in the process.
  template <class Build>
  const V& get(const Key& key, Build&& build) {
    thread_local std::unordered_map<const OnceCache*, std::unordered_map<Key, const V*>> seen;
    auto& mine = seen[this];
    if (auto it = mine.find(key); it != mine.end()) return *it->second;
    const V* v;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = values_.find(key);
      if (it == values_.end()) it = values_.emplace(key, own(build())).first;
      v = it->second.get();
    }
    mine.emplace(key, v);
    return *v;
  }

 private:
  static std::unique_ptr<V> own(std::unique_ptr<V> p) { return p; }
  static std::unique_ptr<V> own(V&& v) { return std::make_unique<V>(std::move(v)); }

  std::mutex mu_;
  std::unordered_map<Key, std::unique_ptr<V>> values_;
};

}  // namespace orvane::cpu_engine
