// Entry of the _audio extension module: docstring, then the function groups
// and the two classes in their fixed order (see bind_groups_audio.h).
#include <pybind11/pybind11.h>

#include "orvane_audio/bind_groups_audio.h"

namespace py = pybind11;
using namespace orvane::audio::py_bind;

PYBIND11_MODULE(_audio, m) {
  m.doc() = "orvane native audio loader (dr_wav + dr_mp3 + libav + soxr)";
  bind_load(m);
  bind_load_overlapped(m);
  bind_info(m);
  bind_tags_covers(m);
  bind_resample(m);
  bind_convert(m);
  bind_load_wav_planar(m);
  bind_save(m);
  bind_load_bytes(m);
  bind_levels(m);
  bind_save_bytes(m);
  bind_writer_class(m);
  bind_stream_class(m);
}
