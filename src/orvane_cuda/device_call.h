// How the module binds the functions that reach a device.  Every such call
// runs inside a pool scope, so a call that fails gives the device back what
// it allocated (PoolCallScope), and a device that runs out of memory is
// reported with the bytes asked and its free memory; the raw drivers and the
// plans' run methods also have their stream handle checked against the
// device before anything else.  One wrapper for all of them instead of the
// same lines in each.
#pragma once
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"

namespace orvane::cuda {

template <class F>
decltype(auto) in_pool_scope(F&& f) {
  PoolCallScope scope;
  try {
    return f();
  } catch (const DeviceOutOfMemory& e) {
    throw std::runtime_error(e.with_sizes());
  }
}

// A numpy-level run: the pool scope alone.
template <typename R, typename... A>
auto device_call(R (*f)(A...)) {
  return [f](A... a) -> R { return in_pool_scope([&]() -> R { return f(std::forward<A>(a)...); }); };
}

// A raw driver whose last two arguments are the device ordinal and the
// stream handle; `op` names it in the stream refusal.
template <typename... A>
auto raw_call(const char* op, void (*f)(A...)) {
  constexpr size_t n = sizeof...(A);
  static_assert(n >= 2, "a raw driver ends with (device, stream)");
  return [op, f](A... a) {
    in_pool_scope([&] {
      const auto args = std::forward_as_tuple(a...);
      check_stream(static_cast<uint64_t>(std::get<n - 1>(args)), static_cast<int>(std::get<n - 2>(args)), op);
      f(std::forward<A>(a)...);
    });
  };
}

// A plan method: the pool scope, and for a run method (`op` given) the
// check of its last argument, the stream handle, against the plan's device.
// pybind11 reads the signature of the returned lambda, so each form of
// member (const or not) has its own overload.
template <class Self, class F, typename... A>
decltype(auto) plan_body(const char* op, Self& self, F&& call, A&... a) {
  return in_pool_scope([&]() -> decltype(auto) {
    if constexpr (sizeof...(A) > 0) {
      if (op) check_stream(static_cast<uint64_t>(std::get<sizeof...(A) - 1>(std::tie(a...))), self.device(), op);
    }
    return call();
  });
}

template <class C, typename R, typename... A>
auto plan_call(R (C::*f)(A...), const char* op = nullptr) {
  return [f, op](C& self, A... a) -> R {
    return plan_body(op, self, [&]() -> R { return (self.*f)(std::forward<A>(a)...); }, a...);
  };
}

template <class C, typename R, typename... A>
auto plan_call(R (C::*f)(A...) const, const char* op = nullptr) {
  return [f, op](const C& self, A... a) -> R {
    return plan_body(op, self, [&]() -> R { return (self.*f)(std::forward<A>(a)...); }, a...);
  };
}

}  // namespace orvane::cuda
