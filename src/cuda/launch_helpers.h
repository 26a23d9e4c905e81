// Small pieces every kernel driver needs: the refusal of bad arguments, the
// dtype digit of route keys, the element type's Dtype and the 256-thread grid.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>

#include "codegen/spec.h"

namespace orvane::cuda {

// std::invalid_argument with `msg` (a ValueError in Python).
[[noreturn]] inline void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

// The dtype as the digit route keys carry.
inline std::string dnum(codegen::Dtype d) { return std::to_string(static_cast<int>(d)); }
// A size or count in a route key.
inline std::string num(int64_t v) { return std::to_string(v); }

// Blocks of 256 threads covering `count` items.
inline unsigned blocks_of(int64_t count) { return static_cast<unsigned>((count + 255) / 256); }

// The Dtype of a float or double element.
template <typename T>
constexpr codegen::Dtype dtype_of() {
  return sizeof(T) == 8 ? codegen::Dtype::F64 : codegen::Dtype::F32;
}

}  // namespace orvane::cuda
