// info and info_bytes.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_info(py::module_&) {}

}  // namespace orvane::audio::py_bind
