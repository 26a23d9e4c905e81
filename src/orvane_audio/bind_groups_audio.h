// Registration functions of the _audio module.  The module body calls them
// in this order, which is the order of the module's attributes:
//   load, load_overlapped, info, info_bytes, cover, write_cover, tags_bytes,
//   cover_bytes, write_tags_bytes, write_cover_bytes, write_tags, tags,
//   resample, downmix, to_float32, load_wav_planar, save, load_bytes,
//   peak_rms, loudness, loudness_range, save_bytes; then the classes
//   AudioWriter and AudioStream.
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::audio::py_bind {
void bind_load(pybind11::module_& m);             // load              (bind_load.cpp)
void bind_load_overlapped(pybind11::module_& m);  // load_overlapped   (bind_stream.cpp)
void bind_info(pybind11::module_& m);             // info, info_bytes  (bind_info.cpp)
void bind_tags_covers(pybind11::module_& m);      // cover .. tags     (bind_tags.cpp)
void bind_resample(pybind11::module_& m);         // resample          (bind_resample.cpp)
void bind_convert(pybind11::module_& m);          // downmix, to_float32 (bind_convert.cpp)
void bind_load_wav_planar(pybind11::module_& m);  // load_wav_planar   (bind_load.cpp)
void bind_save(pybind11::module_& m);             // save              (bind_save.cpp)
void bind_load_bytes(pybind11::module_& m);       // load_bytes        (bind_load.cpp)
void bind_levels(pybind11::module_& m);           // peak_rms, loudness, loudness_range (bind_levels.cpp)
void bind_save_bytes(pybind11::module_& m);       // save_bytes        (bind_save.cpp)
void bind_writer_class(pybind11::module_& m);     // AudioWriter       (bind_save.cpp)
void bind_stream_class(pybind11::module_& m);     // AudioStream       (bind_stream.cpp)
}  // namespace orvane::audio::py_bind
