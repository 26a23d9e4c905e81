/*
 * Builds the numpy results of the load functions from interleaved samples. Float results without
 * mono hand the decode buffer to a capsule that numpy keeps as the array's base, so no sample is
 * copied. Mono and int16 results go through pack, which allocates a new array.
 */
#include "orvane_audio/result.h"

#include <algorithm>
#include <cmath>

#include "audio/simd.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

py::capsule own_vector(std::vector<float>&& v) {
  auto* heap = new std::vector<float>(std::move(v));
  return py::capsule(heap, [](void* p) { delete static_cast<std::vector<float>*>(p); });
}

py::array adopt_interleaved(DecodedAudio&& a) {
  const int ch = std::max(a.channels, 1);
  const py::ssize_t n = static_cast<py::ssize_t>(a.frames);
  // Fits the buffer to exactly n frames. This may reallocate, so it has to come before ptr is
  // taken; the later move into the capsule keeps the address.
  a.data.resize(static_cast<size_t>(n) * ch);
  float* ptr = a.data.data();
  py::capsule owner = own_vector(std::move(a.data));
  if (ch == 1) return py::array_t<float>({n}, {static_cast<py::ssize_t>(sizeof(float))}, ptr, owner);
  py::array_t<float> inter({n, static_cast<py::ssize_t>(ch)},
                           {static_cast<py::ssize_t>(ch * sizeof(float)),
                            static_cast<py::ssize_t>(sizeof(float))},
                           ptr, owner);
  // Transposing swaps shape and strides without touching samples: for two channels, (N, 2) with
  // strides (8, 4) becomes (2, N) with strides (4, 8), which is not C-contiguous.
  return inter.attr("T");
}

template <class T>
py::array pack(const T* s, int ch, int64_t fr, bool mono) {
  const py::ssize_t n = static_cast<py::ssize_t>(fr);
  if (ch >= 2 && mono) {
    py::array_t<T> out({n});
    T* d = out.mutable_data();
    const float inv = ch == 2 ? 0.5f : 1.0f / static_cast<float>(ch);
    for (int64_t i = 0; i < fr; ++i) {
      const T* f = s + i * ch;
      float sum = 0.0f;
      for (int c = 0; c < ch; ++c) sum += static_cast<float>(f[c]);
      // For int16 the cast drops the fraction: samples 3 and 4 give 3.5 and store 3, while -3 and
      // -4 store -3.
      d[i] = static_cast<T>(sum * inv);
    }
    return out;
  }
  if (ch <= 1) {
    py::array_t<T> out({n});
    if (fr > 0) std::copy(s, s + fr, out.mutable_data());
    return out;
  }
  py::array_t<T> out({static_cast<py::ssize_t>(ch), n});
  T* d = out.mutable_data();
  // With ch = 2 and fr = 3, frame 1 of channel 1 moves from s[3] to d[4].
  for (int64_t i = 0; i < fr; ++i)
    for (int c = 0; c < ch; ++c) d[static_cast<int64_t>(c) * fr + i] = s[i * ch + c];
  return out;
}

// The template body lives here, so other sources can link against these two sample types alone.
template py::array pack<float>(const float*, int, int64_t, bool);
template py::array pack<int16_t>(const int16_t*, int, int64_t, bool);

py::tuple emit_raw(RawAudio&& a, bool mono) {
  const int ch = std::max(a.channels, 1);
  const py::ssize_t n = static_cast<py::ssize_t>(a.frames);
  if (mono) return py::make_tuple(pack<float>(a.data.get(), ch, a.frames, true), a.samplerate);
  // Read before release() empties the owner; from then on the capsule frees the storage.
  float* ptr = a.data.get();
  py::capsule owner(a.data.release(), [](void* p) { FreeDeleter()(static_cast<float*>(p)); });
  constexpr py::ssize_t f = sizeof(float);
  if (ch == 1) return py::make_tuple(py::array_t<float>({n}, {f}, ptr, owner), a.samplerate);
  py::array_t<float> inter({n, static_cast<py::ssize_t>(ch)}, {ch * f, f}, ptr, owner);
  return py::make_tuple(inter.attr("T"), a.samplerate);
}

py::tuple emit_result(DecodedAudio&& a, bool want_i16, bool mono) {
  // Copied out first, so the results below do not depend on when a is moved from.
  const int sr = a.samplerate;
  const int ch = a.channels;
  const int64_t fr = a.frames;
  if (!want_i16) {
    if (!mono) return py::make_tuple(adopt_interleaved(std::move(a)), sr);
    return py::make_tuple(pack<float>(a.data.data(), ch, fr, true), sr);
  }
  const size_t n = static_cast<size_t>(fr) * static_cast<size_t>(std::max(ch, 0));
  // Conversion comes before any mixing, so an int16 mono result averages samples that are already
  // rounded.
  std::vector<int16_t> s16(n);
  f32_to_s16(a.data.data(), s16.data(), static_cast<int64_t>(n));
  return py::make_tuple(pack<int16_t>(s16.data(), ch, fr, mono), sr);
}

}  // namespace orvane::audio::py_bind
