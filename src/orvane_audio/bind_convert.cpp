// downmix and to_float32.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_convert(py::module_&) {}

}  // namespace orvane::audio::py_bind
