/*
 * Converts a float vector element by element, giving empty output for empty input.
 */
#include "core/half.h"

namespace orvane {

std::vector<uint16_t> half_vec(const std::vector<float>& v) {
  std::vector<uint16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = f32_to_f16(v[i]);
  return out;
}

}  // namespace orvane
