// load_overlapped and the AudioStream class.
#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/buffer.h"
#include "audio/path_check.h"
#include "audio/queue_reader.h"
#include "audio/resample_util.h"
#include "audio/stream.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/busy_guard.h"
#include "orvane_audio/py_util.h"
#include "orvane_audio/result.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

constexpr int64_t kOut = 8192;                     // frames per read in load_overlapped
constexpr size_t kMaxReserve = size_t(1) << 28;    // samples reserved up front at most
constexpr int64_t kReadPiece = int64_t{1} << 20;   // frames a read allocates at once

// The Python object's native state.  The methods release the interpreter
// lock around decoding, so two Python threads could enter one stream at
// once; the busy flag refuses the second instead of letting both touch the
// reader and the buffers.
struct StreamHandle {
  std::unique_ptr<AudioStream> s;
  std::atomic<bool> busy{false};
};

constexpr const char* kStreamBusy = "orvane/stream: stream is in use by another thread";

std::unique_ptr<StreamHandle> make_stream(const std::string& path, int sr, bool mono,
                                          const std::string& res_type, int stream) {
  auto h = std::make_unique<StreamHandle>();
  const unsigned recipe = soxr_recipe_for(res_type);  // before the file is opened
  h->s = std::make_unique<AudioStream>(path, sr, mono, recipe, stream);
  return h;
}

// A new (n,) or (n, c) float32 array.
py::array_t<float> frames_array(int64_t n, int c) {
  const py::ssize_t nn = static_cast<py::ssize_t>(n);
  return c > 1 ? py::array_t<float>({nn, static_cast<py::ssize_t>(c)}) : py::array_t<float>({nn});
}

py::object read_py(StreamHandle& h, int64_t frames) try {
  BusyGuard busy(h.busy, kStreamBusy);
  const int c = h.s->out_channels();
  py::array_t<float> arr;
  if (frames <= kReadPiece) {
    arr = frames_array(frames, c);
    float* dst = arr.mutable_data();
    int64_t n = 0;
    {
      py::gil_scoped_release nogil;
      n = h.s->read(dst, frames);
    }
    if (n < frames) {
      py::array_t<float> shorter = frames_array(n, c);
      if (n > 0) std::copy(dst, dst + n * c, shorter.mutable_data());
      arr = shorter;
    }
  } else {
    // A large request is read piece by piece into a growing buffer, so that
    // memory follows what the stream still holds, not the count asked for.
    std::vector<float> acc;
    int64_t n = 0;
    {
      py::gil_scoped_release nogil;
      while (n < frames) {
        const int64_t want = std::min(kReadPiece, frames - n);
        acc.resize(static_cast<size_t>(n + want) * c);
        const int64_t got = h.s->read(acc.data() + n * c, want);
        n += got;
        if (got < want) break;
      }
    }
    arr = frames_array(n, c);
    if (n > 0) std::copy(acc.data(), acc.data() + n * c, arr.mutable_data());
  }
  if (c > 1) return arr.attr("T");
  return std::move(arr);
} catch (const std::bad_alloc&) {
  raise_memory_error("the frames read from the stream");
}

int64_t read_into_py(StreamHandle& h, const py::buffer& out) {
  BusyGuard busy(h.busy, kStreamBusy);
  py::buffer_info info = out.request(true);
  const int c = h.s->out_channels();
  const std::string cs = std::to_string(c);
  const py::ssize_t f4 = static_cast<py::ssize_t>(sizeof(float));
  if (info.format != "f") throw py::value_error("read_into: buffer must be float32");
  int64_t frames = 0;
  if (info.ndim == 1) {
    if (c != 1)
      throw py::value_error("read_into: 1-D buffer on a " + cs +
                            "-channel stream; pass (frames, channels)");
    if (info.strides[0] != f4) throw py::value_error("read_into: buffer must be contiguous");
    frames = static_cast<int64_t>(info.shape[0]);
  } else if (info.ndim == 2) {
    if (info.shape[1] != c)
      throw py::value_error("read_into: buffer must be (frames, " + cs +
                            ") interleaved for this stream");
    if (info.strides[0] != f4 * c || info.strides[1] != f4)
      throw py::value_error("read_into: buffer must be C-contiguous");
    frames = static_cast<int64_t>(info.shape[0]);
  } else {
    throw py::value_error("read_into: expected a 1-D or 2-D buffer");
  }
  float* dst = static_cast<float*>(info.ptr);
  py::gil_scoped_release nogil;
  return h.s->read(dst, frames);
}

bool seek_py(StreamHandle& h, int64_t frame) {
  BusyGuard busy(h.busy, kStreamBusy);
  py::gil_scoped_release nogil;
  return h.s->seek(frame);
}

// Decodes on a producer thread while this thread resamples; None when the
// file or the stream cannot be opened.  The reader is the one AudioStream
// opens (the built-in reader where one takes the file, else FFmpeg), so that
// the length, the parts and their trims are the ones every other road reads.
py::object load_overlapped_py(const std::string& path, int sr, bool mono,
                              const std::string& res_type, int stream) {
  const unsigned recipe = soxr_recipe_for(res_type);
  check_input_path(path);
  DecodedAudio a;
  bool opened = false;
  {
    py::gil_scoped_release nogil;
    // Flush-to-zero for the resampler, restored before Python runs again.
    DenormalGuard ftz;
    std::unique_ptr<NativeReader> reader = open_reader(path, stream);
    if (reader && reader->channels > 0 && reader->samplerate > 0) {
      opened = true;
      AudioStream st(std::make_unique<QueueReader>(std::move(reader)), sr, false, recipe);
      const int c = st.out_channels();
      const int64_t len = st.out_length();
      if (len >= 1) {
        const double want = (static_cast<double>(len) + 64.0) * c;
        a.data.reserve(want < static_cast<double>(kMaxReserve) ? static_cast<size_t>(want)
                                                               : kMaxReserve);
      }
      std::vector<float> block(static_cast<size_t>(c * kOut), 0.0f);
      int64_t frames = 0;
      for (;;) {
        const int64_t n = st.read(block.data(), kOut);
        if (n <= 0) break;
        a.data.insert(a.data.end(), block.begin(), block.begin() + n * c);
        frames += n;
      }
      a.channels = c;
      a.samplerate = st.out_samplerate();
      a.frames = frames;
    }
  }
  if (!opened) return py::none();
  return emit_result(std::move(a), false, mono);
}

}  // namespace

void bind_load_overlapped(py::module_& m) {
  m.def("load_overlapped", &load_overlapped_py, py::arg("path"), py::arg("sr"),
        py::arg("mono") = false, py::arg("res_type") = "soxr_hq", py::arg("stream") = 0);
}

void bind_stream_class(py::module_& m) {
  py::class_<StreamHandle>(m, "AudioStream")
      .def(py::init(&make_stream), py::arg("path"), py::arg("sr") = 0, py::arg("mono") = false,
           py::arg("res_type") = "soxr_hq", py::arg("stream") = 0)
      .def("read", &read_py, py::arg("frames"))
      .def("read_into", &read_into_py, py::arg("out"))
      .def("seek", &seek_py, py::arg("frame"))
      .def_property_readonly("samplerate", [](const StreamHandle& h) { return h.s->out_samplerate(); })
      .def_property_readonly("channels", [](const StreamHandle& h) { return h.s->out_channels(); })
      .def_property_readonly("length", [](const StreamHandle& h) { return h.s->out_length(); });
}

}  // namespace orvane::audio::py_bind
