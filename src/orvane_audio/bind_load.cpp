// load, load_wav_planar and load_bytes.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_load(py::module_&) {}
void bind_load_wav_planar(py::module_&) {}
void bind_load_bytes(py::module_&) {}

}  // namespace orvane::audio::py_bind
