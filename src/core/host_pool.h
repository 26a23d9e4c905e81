// Process-wide cache of 64-byte aligned host blocks behind result arrays and
// per-call scratch buffers.
#pragma once
#include <cstddef>

namespace orvane {

// A block of at least max(bytes, 64) bytes, aligned to 64 (blocks of 4 MiB
// and more: to 2 MiB, on huge pages where the system gives them); reused
// from the cache when a cached block is at least as large and at most twice
// as large.
void* host_alloc(size_t bytes);
// Gives a block back (null ignored; a pointer the cache did not make is
// passed to free()).  Never throws.
void host_release(void* p);
// Frees every cached free block.  Never throws.
void host_pool_drain();

namespace detail {
// Total bytes held in cached free blocks (for tests).
size_t host_pool_cached_bytes();
}

// Move-only owner of one host-cache block of T values.
template <typename T>
class HostBufT {
 public:
  HostBufT() = default;
  explicit HostBufT(size_t n) : p_(static_cast<T*>(host_alloc(n * sizeof(T)))) {}
  HostBufT(const HostBufT&) = delete;
  HostBufT& operator=(const HostBufT&) = delete;
  HostBufT(HostBufT&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  HostBufT& operator=(HostBufT&& o) noexcept {
    if (this != &o) {
      host_release(p_);
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  ~HostBufT() { host_release(p_); }
  T* data() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace orvane
