// save, save_bytes and the AudioWriter class.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/encode/make_writer.h"
#include "audio/encode/resampling_writer.h"
#include "audio/resample_util.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/busy_guard.h"
#include "orvane_audio/interleave.h"
#include "orvane_audio/planar_view.h"
#include "orvane_audio/py_util.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

using F32In = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Frames interleaved per write in encode_all.
constexpr int64_t kSaveBlock = 16384;

// State behind one Python AudioWriter.
struct WriterHandle {
  std::unique_ptr<NativeWriter> w;  // empty once closed
  // Channel count fixed at creation; writer_write refuses a block with a different one.
  int ch = 0;
  std::vector<float> inter;         // interleave buffer reused by every write
  std::atomic<bool> busy{false};    // a write or close is running
};

constexpr const char* kWriterBusy = "orvane: writer is in use by another thread";

// Encodes a whole planar block in one writer; a failure gives the output up,
// so that an existing file at the path is left untouched.
std::vector<uint8_t> encode_all(const PlanarView& v, const std::string& container,
                                const std::string& path, bool mem, int samplerate,
                                const std::string& subtype, int64_t bitrate,
                                int compression_level) {
  // Created outside the try block: if this throws, there is no writer yet to abandon.
  std::unique_ptr<NativeWriter> w =
      make_writer(container, path, mem, v.channels, samplerate, subtype, bitrate,
                  compression_level);
  try {
    // Planar and interleaved layouts are the same for one channel, so the caller's samples are
    // written without a copy.
    if (v.channels == 1) {
      w->write(v.ptr, v.frames);
    } else {
      // Interleaved a block at a time: the copy stays in cache and a long
      // signal needs no second full-size buffer.
      std::vector<float> inter;
      // The last block is shortened to what remains: 40000 frames are written as 16384, 16384 and
      // 7232.
      for (int64_t f0 = 0; f0 < v.frames; f0 += kSaveBlock) {
        const int64_t nf = std::min<int64_t>(kSaveBlock, v.frames - f0);
        interleave_range(v.ptr, v.channels, v.frames, f0, nf, inter);
        w->write(inter.data(), nf);
      }
    }
    // Finishing stays inside the try block, so an error while closing the output abandons it just
    // like a failed write.
    w->finish();
  } catch (...) {
    w->abandon();
    throw;
  }
  // Matters for the in-memory case; save_py ignores the returned bytes.
  return w->take_bytes();
}

void save_py(const std::string& path, const F32In& data, int samplerate,
             const std::string& container, const std::string& subtype, int64_t bitrate,
             int compression_level) try {
  // Declared before the lock is released, so it is destroyed after the lock is retaken; giving a
  // Python buffer back requires the lock.
  const py::buffer_info info = data.request();
  const PlanarView v = planar_view(info);
  py::gil_scoped_release nogil;
  encode_all(v, container, path, false, samplerate, subtype, bitrate, compression_level);
} catch (const std::bad_alloc&) {
  raise_memory_error("encoding " + path);
}

py::bytes save_bytes_py(const F32In& data, int samplerate, const std::string& container,
                        const std::string& subtype, int64_t bitrate, int compression_level) try {
  const py::buffer_info info = data.request();
  const PlanarView v = planar_view(info);
  // Lives outside the unlocked block because building the bytes object from it needs the lock
  // again.
  std::vector<uint8_t> out;
  {
    py::gil_scoped_release nogil;
    out = encode_all(v, container, std::string(), true, samplerate, subtype, bitrate,
                     compression_level);
  }
  return to_bytes(out);
} catch (const std::bad_alloc&) {
  raise_memory_error("the encoded bytes");
}

std::unique_ptr<WriterHandle> make_writer_handle(const std::string& path, int samplerate,
                                                 int channels, const std::string& container,
                                                 const std::string& subtype, int64_t bitrate,
                                                 int compression_level, int in_sr,
                                                 const std::string& res_type) {
  auto h = std::make_unique<WriterHandle>();
  h->ch = channels;
  // An in_sr of 0 or one equal to samplerate means that blocks already arrive at the output rate
  // and no resampler is inserted.
  const bool resample = in_sr > 0 && in_sr != samplerate;
  // The quality is checked before the file is created, so that a bad name
  // leaves no output behind.
  const unsigned recipe = resample ? soxr_recipe_for(res_type) : 0;
  // The inner writer is opened at the output rate. When resampling, the wrapper takes ownership of
  // it and replaces it in the handle, so write and close go through the same pointer either way.
  h->w = make_writer(container, path, false, channels, samplerate, subtype, bitrate,
                     compression_level);
  if (resample)
    h->w = std::make_unique<ResamplingWriter>(std::move(h->w), in_sr, samplerate, channels,
                                              recipe);
  return h;
}

void writer_write(WriterHandle& h, const F32In& data) try {
  // Taken before w is looked at, because the encoding below runs without the lock and another
  // Python thread could otherwise write or close the same handle meanwhile. The lock is retaken
  // before the guard is released, as locals are destroyed in reverse order.
  BusyGuard busy(h.busy, kWriterBusy);
  if (!h.w) throw std::runtime_error("orvane: writer is closed");
  const py::buffer_info info = data.request();
  const PlanarView v = planar_view(info);
  // The encoder was set up for h.ch channels, and interleaved data carries no count of its own, so
  // a mismatch has to be caught here.
  if (v.channels != h.ch)
    throw std::runtime_error("orvane: block has " + std::to_string(v.channels) +
                             " channels, writer expects " + std::to_string(h.ch));
  py::gil_scoped_release nogil;
  if (v.channels > 1) {
    // Reuses the handle's buffer, which spares an allocation per block; the busy guard keeps two
    // writes from sharing it.
    interleave_planar(v.ptr, v.channels, v.frames, h.inter);
    h.w->write(h.inter.data(), v.frames);
  } else {
    h.w->write(v.ptr, v.frames);
  }
} catch (const std::bad_alloc&) {
  raise_memory_error("the writer's block");
}

void writer_close(WriterHandle& h) {
  BusyGuard busy(h.busy, kWriterBusy);
  // A second close finds the pointer empty and returns quietly.
  if (!h.w) return;
  py::gil_scoped_release nogil;
  h.w->finish();
  // Emptying the pointer is what marks the writer closed; later writes are then refused.
  h.w.reset();
}

}  // namespace

void bind_save(py::module_& m) {
  m.def("save", &save_py, py::arg("path"), py::arg("data"), py::arg("samplerate"),
        py::arg("container"), py::arg("subtype") = "", py::arg("bitrate") = 0,
        py::arg("compression_level") = -1);
}

void bind_save_bytes(py::module_& m) {
  // Takes no path: the encoder runs in memory and the result comes back as bytes.
  m.def("save_bytes", &save_bytes_py, py::arg("data"), py::arg("samplerate"),
        py::arg("container"), py::arg("subtype") = "", py::arg("bitrate") = 0,
        py::arg("compression_level") = -1);
}

void bind_writer_class(py::module_& m) {
  // Python owns the handle through the unique_ptr that the factory returns. Leaving in_sr at 0
  // gives a writer without resampling, and res_type is then not examined.
  py::class_<WriterHandle>(m, "AudioWriter")
      .def(py::init(&make_writer_handle), py::arg("path"), py::arg("samplerate"),
           py::arg("channels"), py::arg("container"), py::arg("subtype") = "",
           py::arg("bitrate") = 0, py::arg("compression_level") = -1, py::arg("in_sr") = 0,
           py::arg("res_type") = "soxr_hq")
      .def("write", &writer_write, py::arg("data"))
      .def("close", &writer_close);
}

}  // namespace orvane::audio::py_bind
