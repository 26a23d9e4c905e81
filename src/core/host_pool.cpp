#include "core/host_pool.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "core/huge_pages.h"

namespace orvane {
namespace {

struct HostPool {
  std::mutex mu;
  std::multimap<size_t, void*> free_blocks;  // equal sizes keep release order
  std::unordered_map<void*, size_t> sizes;   // every live block the cache made
  size_t bytes = 0;
  static constexpr size_t kCap = size_t(1) << 30;
};

HostPool& host_pool() {
  static HostPool* p = new HostPool();  // never freed: arrays may outlive exit
  return *p;
}

}  // namespace

void* host_alloc(size_t bytes) {
  const size_t request = bytes < 64 ? 64 : bytes;
  HostPool& hp = host_pool();
  {
    std::lock_guard<std::mutex> lk(hp.mu);
    auto it = hp.free_blocks.lower_bound(request);
    // Best fit, but never more than twice the request (no overflow: first >= request).
    if (it != hp.free_blocks.end() && it->first - request <= request) {
      void* p = it->second;
      hp.bytes -= it->first;
      hp.free_blocks.erase(it);
      return p;
    }
  }
  // Large blocks go on huge pages, as numpy puts its own large arrays.
  void* p = nullptr;
  if (wants_huge_pages(request))
    p = huge_page_alloc(request);
  else if (posix_memalign(&p, 64, request) != 0 || !p)
    throw std::bad_alloc();
  try {
    std::lock_guard<std::mutex> lk(hp.mu);
    hp.sizes.emplace(p, request);
  } catch (...) {
    std::free(p);
    throw;
  }
  return p;
}

void host_release(void* p) {
  if (!p) return;
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  auto it = hp.sizes.find(p);
  if (it == hp.sizes.end()) {
    std::free(p);
    return;
  }
  const size_t s = it->second;
  try {
    // upper_bound keeps blocks of equal size in release order.
    hp.free_blocks.emplace_hint(hp.free_blocks.upper_bound(s), s, p);
  } catch (...) {
    hp.sizes.erase(it);
    std::free(p);
    return;
  }
  hp.bytes += s;
  while (hp.bytes > HostPool::kCap && !hp.free_blocks.empty()) {
    auto f = hp.free_blocks.begin();
    hp.bytes -= f->first;
    hp.sizes.erase(f->second);
    std::free(f->second);
    hp.free_blocks.erase(f);
  }
}

void host_pool_drain() {
  HostPool& hp = host_pool();
  try {
    std::lock_guard<std::mutex> lk(hp.mu);
    for (auto& [s, p] : hp.free_blocks) {
      hp.sizes.erase(p);
      std::free(p);
    }
    hp.free_blocks.clear();
    hp.bytes = 0;
  } catch (...) {
  }
}

namespace detail {
size_t host_pool_cached_bytes() {
  HostPool& hp = host_pool();
  std::lock_guard<std::mutex> lk(hp.mu);
  return hp.bytes;
}
}  // namespace detail

template class HostBufT<double>;
template class HostBufT<float>;

}  // namespace orvane
