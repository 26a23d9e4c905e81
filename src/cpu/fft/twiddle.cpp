#include "cpu/fft/twiddle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "cpu/fft/once_cache.h"

namespace orvane::cpu_engine {

namespace {
constexpr double kMinusTwoPi = -6.283185307179586;
}

const std::vector<std::complex<double>>& twiddle_cache(int n) {
  static OnceCache<int, std::vector<std::complex<double>>> cache;
  return cache.get(n, [n] {
    std::vector<std::complex<double>> tab(static_cast<size_t>(n));
    const double inv = 1.0 / n;
    for (int k = 0; k < n; ++k) {
      const double th = (k * kMinusTwoPi) * inv;
      tab[k] = {std::cos(th), std::sin(th)};
    }
    return tab;
  });
}

namespace {

// The split and merge read the bins up to n/4; past this many bytes of
// their table they derive the twiddles (twiddle.h).
constexpr size_t kSplitTableLimit = size_t(512) << 10;

template <typename T>
void build_split_tw(SplitTw<T>& st, int n) {
  const double inv = 1.0 / n;
  auto angle = [&](int64_t k) { return (static_cast<double>(k) * kMinusTwoPi) * inv; };
  const int h = n / 2;
  if (static_cast<size_t>(n / 4) * 2 * sizeof(T) <= kSplitTableLimit) {
    st.w.resize(2 * static_cast<size_t>(h) + 2);
    for (int k = 0; k <= h; ++k) {
      st.w[2 * k] = static_cast<T>(std::cos(angle(k)));
      st.w[2 * k + 1] = static_cast<T>(std::sin(angle(k)));
    }
    return;
  }
  // L near the square root of the n/4 bins: both tables stay small.
  int e = 0;
  while ((int64_t(1) << (e + 1)) <= n / 4) ++e;
  st.shift = std::max(3, (e + 1) / 2);
  const int L = 1 << st.shift;
  st.lo_bins = L + 8;  // lanes reach past bin L of a block
  st.w.resize(4 * static_cast<size_t>(st.lo_bins));
  T* lc = st.w.data();
  T* ls = lc + 2 * st.lo_bins;
  for (int i = 0; i < st.lo_bins; ++i) {
    lc[2 * i] = lc[2 * i + 1] = static_cast<T>(std::cos(angle(i)));
    ls[2 * i] = ls[2 * i + 1] = static_cast<T>(std::sin(angle(i)));
  }
  const int highs = (n / 4 + 8) / L + 1;
  st.hi.resize(2 * static_cast<size_t>(highs));
  for (int j = 0; j < highs; ++j) {
    st.hi[2 * j] = static_cast<T>(std::cos(angle(static_cast<int64_t>(j) * L)));
    st.hi[2 * j + 1] = static_cast<T>(std::sin(angle(static_cast<int64_t>(j) * L)));
  }
}

}  // namespace

template <typename T>
const SplitTw<T>& split_tw(int n) {
  static OnceCache<int, SplitTw<T>> cache;
  return cache.get(n, [n] {
    auto st = std::make_unique<SplitTw<T>>();
    build_split_tw(*st, n);
    return st;
  });
}

template const SplitTw<float>& split_tw<float>(int);
template const SplitTw<double>& split_tw<double>(int);

}  // namespace orvane::cpu_engine
