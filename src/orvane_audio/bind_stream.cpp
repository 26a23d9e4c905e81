// load_overlapped and the AudioStream class.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_load_overlapped(py::module_&) {}
void bind_stream_class(py::module_&) {}

}  // namespace orvane::audio::py_bind
