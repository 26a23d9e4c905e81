// save, save_bytes and the AudioWriter class.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_save(py::module_&) {}
void bind_save_bytes(py::module_&) {}
void bind_writer_class(py::module_&) {}

}  // namespace orvane::audio::py_bind
