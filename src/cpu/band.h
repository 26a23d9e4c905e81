// One compressed filter-bank row, as the mel and cepstra operations read it.
#pragma once
#include <vector>

namespace orvane::cpu {

// The first nonzero bin and the weights from there to the last nonzero bin
// (zeros in between kept); an all-zero row is start 0 with no weights.
template <typename T>
struct Band {
  int start = 0;
  std::vector<T> w;
};

}  // namespace orvane::cpu
