// Reproducible normally distributed test inputs.
#pragma once
#include <cstddef>
#include <random>
#include <vector>

// Fills a vector from a Mersenne Twister seeded per call, drawing in double before narrowing to T.
template <typename T>
std::vector<T> random_normal(size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd;
  std::vector<T> v(len);
  for (auto& e : v) e = static_cast<T>(nd(rng));
  return v;
}
