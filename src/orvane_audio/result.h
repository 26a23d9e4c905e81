// Turning decoded samples into the (array, samplerate) results of the load
// functions.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "audio/buffer.h"

namespace orvane::audio::py_bind {

// Moves a float vector into a capsule-owned heap vector; the capsule frees it
// when the last array that refers to it goes.
pybind11::capsule own_vector(std::vector<float>&& v);

// Zero-copy float32 array over a decode buffer: (N,) for one channel, else
// the (C, N) transpose of an (N, C) view.
pybind11::array adopt_interleaved(DecodedAudio&& a);

// Zero-copy float32 result over RawAudio storage, or a new (N,) array of
// channel means when `mono`.
pybind11::tuple emit_raw(RawAudio&& a, bool mono);

// A new array from interleaved samples: (fr,) for one channel or `mono`
// (single-precision channel mean; int16 truncated toward zero), else a
// C-contiguous (ch, fr) de-interleaved array.
template <class T>
pybind11::array pack(const T* s, int ch, int64_t fr, bool mono);

// (array, samplerate).  float32 without mono takes over the buffer of `a`;
// int16 converts each sample with to_s16 (x * 32768, rounded, clamped).
pybind11::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono);

}  // namespace orvane::audio::py_bind
