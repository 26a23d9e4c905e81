// Radix schedules of the tile engine and the prime tests that pick its passes.
#include <cstdint>
#include <vector>

#include "cpu/fft/tile_engine.h"

namespace orvane::cpu_engine {

std::vector<int> factorize_cpu(int n) {
  std::vector<int> s;
  if (n < 1) return s;  // outside the engine's domain; never loop on 0
  // Big radices first: each 16 or 25 is one pass instead of two.
  while (n % 16 == 0) { s.push_back(16); n /= 16; }
  while (n % 4 == 0) { s.push_back(4); n /= 4; }
  if (n % 2 == 0) { s.push_back(2); n /= 2; }
  while (n % 9 == 0) { s.push_back(9); n /= 9; }
  while (n % 25 == 0) { s.push_back(25); n /= 25; }
  if (n > 8) {
    for (int64_t f = 3; f * f <= n; f += 2) {
      while (n % f == 0) { s.push_back(int(f)); n /= int(f); }
    }
  }
  if (n > 1) s.push_back(n);
  return s;
}

int largest_prime_factor(int n) {
  int64_t r = n, lp = 1;
  for (int64_t d = 2; r >= d * d; ++d) {
    while (r % d == 0) { r /= d; lp = d; }
  }
  return int(r > 1 ? r : lp);
}

bool rader_ok(int p) {
  return p >= 2 && largest_prime_factor(p) == p && largest_prime_factor(p - 1) <= 13;
}

}  // namespace orvane::cpu_engine
