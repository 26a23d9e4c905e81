// Argument checks shared by the framed operations' bindings (STFT, iSTFT,
// mel, cepstra): array conversion that keeps numpy's own error, and the
// refusals that keep sizes from reaching a division by zero or an empty
// mirror.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "bindings/memory_need.h"
#include "core/numpy_util.h"
#include "cpu/framing.h"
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

// A gradient must have the frames the forward transform gave its signal of n
// samples; any other count would be folded back onto the wrong positions.
// Uncentred signals shorter than n_fft are refused as the forward refuses them.
inline void check_grad_frames(const char* what, int64_t frames, int64_t n, int n_fft, int hop,
                              bool center) {
  const int64_t want = stft_frame_count(n, n_fft, hop, center);
  if (frames != want)
    throw std::invalid_argument(std::string(what) + " has " + std::to_string(frames) +
                                " frames; the forward transform of " + std::to_string(n) +
                                " samples gives " + std::to_string(want));
}

// The least any framed transform of n_fft holds besides its result: the
// window, one frame and its spectrum.  A call with an empty result builds
// none of them.
template <typename T>
MemoryNeed& add_frame_work(MemoryNeed& need, int n_fft, bool empty) {
  if (empty) return need;
  const int64_t n = n_fft;
  return need.add("window", {n}, sizeof(T))
      .add("frame", {n}, sizeof(T))
      .add("spectrum", {n / 2 + 1}, 2 * sizeof(T));
}

}  // namespace orvane::cpu
