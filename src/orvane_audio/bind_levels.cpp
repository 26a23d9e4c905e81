// peak_rms, loudness and loudness_range.
#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {

void bind_levels(py::module_&) {}

}  // namespace orvane::audio::py_bind
