#include "cpu/fft/twiddle.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace orvane::cpu_engine {

namespace {
constexpr double kMinusTwoPi = -6.283185307179586;
}

const std::vector<std::complex<double>>& twiddle_cache(int n) {
  static std::mutex mu;
  static std::unordered_map<int, std::vector<std::complex<double>>> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  std::vector<std::complex<double>> tab(static_cast<size_t>(n));
  const double inv = 1.0 / n;
  for (int k = 0; k < n; ++k) {
    const double th = (k * kMinusTwoPi) * inv;
    tab[k] = {std::cos(th), std::sin(th)};
  }
  return cache.emplace(n, std::move(tab)).first->second;
}

template <typename T>
const SplitTw<T>& split_tw(int n) {
  static std::mutex mu;
  static std::unordered_map<int, std::unique_ptr<SplitTw<T>>> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(n);
  if (it != cache.end()) return *it->second;
  auto st = std::make_unique<SplitTw<T>>();
  const int h = n / 2;
  st->w.resize(2 * static_cast<size_t>(h) + 2);
  const double inv = 1.0 / n;
  for (int k = 0; k <= h; ++k) {
    const double th = (k * kMinusTwoPi) * inv;
    st->w[2 * k] = static_cast<T>(std::cos(th));
    st->w[2 * k + 1] = static_cast<T>(std::sin(th));
  }
  return *cache.emplace(n, std::move(st)).first->second;
}

template const SplitTw<float>& split_tw<float>(int);
template const SplitTw<double>& split_tw<double>(int);

}  // namespace orvane::cpu_engine
