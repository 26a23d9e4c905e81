// info and info_bytes: stream facts as a dict.
#include <string>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/open_failure.h"
#include "audio/file_map.h"
#include "audio/path_check.h"
#include "audio/probe.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/py_util.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

// The format is passed separately because the callers report the sniffed format, which is a
// different field from the route that picks the decoder.
py::dict info_to_dict(const AudioInfo& i, Format fmt) {
  py::dict d;
  d["frames"] = i.frames;
  d["samplerate"] = i.samplerate;
  d["channels"] = i.channels;
  d["streams"] = i.streams;
  d["format"] = format_name(fmt);
  return d;
}

py::dict info_py(const std::string& path, int stream) {
  check_input_path(path);
  // FFmpeg's road reads the mapping that was sniffed (a file renamed over
  // the path meanwhile is not read).
  FileMap fm;
  // If mapping fails, the sniff goes through the path instead, and FFmpeg later gets a null
  // mapping.
  const bool mapped = fm.map(path);
  const InputKind kind = mapped ? input_kind(fm.data, fm.size) : input_kind(path);
  const Format route = kind.route;
  AudioInfo i;
  // The built-in readers are used for stream 0 alone; another stream index, or a route other than
  // these three, goes to FFmpeg.
  if (stream == 0 && route == Format::Wav) i = info_dr_wav(path);
  else if (stream == 0 && route == Format::Mp3) i = info_dr_mp3(path);
  else if (stream == 0 && route == Format::Flac) i = info_dr_flac(path);
  else i = info_libav(path, stream, &kind, mapped ? &fm : nullptr);
  return info_to_dict(i, kind.sniffed.format);
}

py::dict info_bytes_py(const py::buffer& data, int stream) {
  // The view is taken while the lock is held; the block below then works on its raw pointer and
  // size.
  ByteView bytes(data);
  const InputKind kind = input_kind(bytes.data(), bytes.size());
  const Format fmt = kind.sniffed.format;
  AudioInfo i;
  {
    py::gil_scoped_release nogil;
    const Format route = kind.route;
    if (!builtin_reads(route, stream)) {
      i = info_libav_mem(bytes.data(), bytes.size(), stream, &kind);
    } else {
      i = info_dr_mem(fmt, bytes.data(), bytes.size());
      // A channel count below 1 is the reader's failure signal, turned here into an exception that
      // carries the reason. Unwinding leaves the block and retakes the lock before pybind11
      // translates the error.
      if (i.channels < 1)
        throw std::runtime_error("orvane: cannot read buffer info" +
                                 open_failure_reason(route, bytes.data(), bytes.size()));
    }
  }
  return info_to_dict(i, fmt);
}

}  // namespace

void bind_info(py::module_& m) {
  m.def("info", &info_py, py::arg("path"), py::arg("stream") = 0);
  m.def("info_bytes", &info_bytes_py, py::arg("data"), py::arg("stream") = 0);
}

}  // namespace orvane::audio::py_bind
