// Argument checks shared by the framed operations' bindings (STFT, iSTFT,
// mel, cepstra): array conversion that keeps numpy's own error, and the
// refusals that keep sizes from reaching a division by zero or an empty
// mirror.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "core/numpy_util.h"
#include "cpu/types.h"

namespace orvane::cpu {

// C-contiguous array of A (forced cast); numpy's error propagates unchanged.
template <typename A>
inline A as_array(py::handle o) {
  return A(py::reinterpret_borrow<py::object>(o));
}

inline void check_hop(int hop) {
  if (hop < 1) throw std::invalid_argument("hop_length must be >= 1, got " + std::to_string(hop));
}

// Centred frames of an empty row under Reflect would mirror nothing.
inline void check_reflect_source(int64_t n, bool center, PadMode pad_mode) {
  if (center && pad_mode == PadMode::Reflect && n == 0)
    throw std::invalid_argument(
        "reflect padding needs at least one sample; got an empty signal (use pad_mode='constant')");
}

}  // namespace orvane::cpu
