// Tag and cover functions on files and in-memory files.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_tags_covers(py::module_&) {}

}  // namespace orvane::audio::py_bind
