// load, load_wav_planar and load_bytes: option parsing, decoder routing and
// the lock released around decoding and resampling.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>

#include "audio/decode/dr_decoder.h"
#include "audio/decode/libav_decoder.h"
#include "audio/decode/mp3_seek.h"
#include "audio/file_map.h"
#include "audio/path_check.h"
#include "audio/probe.h"
#include "audio/resample_util.h"
#include "audio/time_window.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/py_util.h"
#include "orvane_audio/result.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

// Compressed size in bytes (1 MiB) below which an MP3 that will also be resampled is decoded
// serially.
constexpr size_t kMp3ResampleParallelBytes = 1 << 20;

// Clears the calling thread's serial-decode flag on every exit.
struct SerialGuard {
  // The destructor sets the flag to false and does not restore an earlier value, so an inner guard
  // would end the serial mode of an outer one. With on false the guard does nothing.
  explicit SerialGuard(bool on) : on_(on) {
    if (on_) set_serial_decode(true);
  }
  ~SerialGuard() {
    if (on_) set_serial_decode(false);
  }
  bool on_;
};

// `kind`: the file's sniff, taken once by the caller from `fm` (unmapped:
// the file cannot be mapped), which FFmpeg's road reads too.
DecodedAudio decode_f32(const std::string& path, const InputKind& kind, const FileMap& fm,
                        double offset, double duration, const std::string& backend, int threads,
                        int stream) {
  const Format fmt = kind.route;
  // A backend other than "auto" or "dr" forces FFmpeg even for formats the built-in decoders read.
  if (builtin_reads(fmt, stream) && (backend == "auto" || backend == "dr")) {
    if (fmt == Format::Wav) return decode_dr_wav(path, offset, duration);
    if (fmt == Format::Mp3) return decode_dr_mp3(path, offset, duration);
    return decode_dr_flac(path, offset, duration);
  }
  return decode_libav(path, offset, duration, threads, stream, &kind, fm.data ? &fm : nullptr);
}

// The windowed MP3 route: facts with the lock held, then a sample-exact
// decode straight into the result array.  Returns None when the route does
// not apply, so that the general route takes over.
py::object mp3_window_route(const FileMap& fm, double offset, double duration, bool mono) {
  int ch = 0, rate = 0;
  size_t first = 0;
  int64_t total = 0;
  // With a duration the result can be sized from the header alone. An open-ended read needs the
  // total frame count, so the whole mapping is probed; first then stays 0.
  if (duration >= 0) {
    if (!mp3_header_info(fm.data, fm.size, &ch, &rate, &first)) return py::none();
  } else {
    const AudioInfo info = probe_mp3_mem(fm.data, fm.size);
    ch = info.channels;
    rate = info.samplerate;
    total = info.frames;
  }
  // Mixing down is not done here, so a mono request passes just for a file that already has one
  // channel.
  if (ch <= 0 || rate <= 0 || (ch != 1 && mono)) return py::none();
  // The caller enters with offset > 0 or duration >= 0, so offset <= 0 implies a given duration;
  // the other branch is the open-ended read, sized as what remains after the offset.
  int64_t want = offset <= 0 || duration >= 0 ? frames_trunc(duration, rate)
                                              : total - frames_round(offset, rate);
  // Caps the allocation at one second per 1000 bytes of file, plus one, so that a huge duration
  // cannot ask for a huge array. A 500000-byte file at 44100 Hz is limited to 501 * 44100 =
  // 22094100 frames.
  want = std::min<int64_t>(want, static_cast<int64_t>(fm.size / 1000 + 1) * rate);
  if (want <= 0) return py::none();
  py::array_t<float> arr = ch == 1 ? py::array_t<float>({static_cast<py::ssize_t>(want)})
                                   : py::array_t<float>({static_cast<py::ssize_t>(want),
                                                         static_cast<py::ssize_t>(ch)});
  float* dst = arr.mutable_data();
  int64_t n;
  {
    py::gil_scoped_release nogil;
    // Decodes interleaved frames directly into the NumPy buffer, for at most want frames. A
    // negative count sends the caller to the general route; a short count is trimmed below.
    n = decode_mp3_window_mapped(fm.data + first, fm.size - first, offset, duration, dst, want, ch);
  }
  if (n < 0) return py::none();
  py::array result = arr;
  // The array was sized before decoding, so a window that runs past the end is copied into one of
  // the exact length; otherwise the caller would see frames that were not decoded.
  if (n < want) {
    py::array_t<float> cut = ch == 1 ? py::array_t<float>({static_cast<py::ssize_t>(n)})
                                     : py::array_t<float>({static_cast<py::ssize_t>(n),
                                                           static_cast<py::ssize_t>(ch)});
    std::memcpy(cut.mutable_data(), dst, static_cast<size_t>(n) * ch * sizeof(float));
    result = cut;
  }
  // The samples lie as (frames, channels); the transpose presents them as (channels, frames)
  // without copying.
  if (ch >= 2) result = result.attr("T");
  return py::make_tuple(result, rate);
}

// Tries the roads from most to least specialised: direct int16, windowed MP3, direct float from
// the mapping, then general decoding with optional resampling. A road that does not apply falls
// through to the next, so their order matters. The try block spans the whole body to turn a failed
// allocation anywhere in it into a Python memory error.
py::object load_py(const std::string& path, int sr, double offset, double duration, bool mono,
                   const std::string& dtype, const std::string& res_type,
                   const std::string& backend, int threads, int stream, bool serial_arg) try {
  // A bad dtype is refused before the file is touched.
  const bool want_i16 = parse_dtype(dtype);
  check_input_path(path);
  FileMap fm;
  const bool mapped = fm.map(path);
  // Every road below reads the file at least in part through the mapping:
  // a file cut short under the load fails it, whatever road it took.
  return read_checked(fm, [&]() -> py::object {
    const InputKind kind = mapped ? input_kind(fm.data, fm.size) : input_kind(path);
    const Format fmt = kind.route;
    const bool dr = builtin_reads(fmt, stream) && (backend == "auto" || backend == "dr");

    // Decodes WAV and MP3 straight to 16 bits without a float stage. Resampling works on float
    // samples, so sr must be unset, and FLAC takes the general road.
    if (dr && want_i16 && fmt != Format::Flac && sr <= 0) {
      DecodedS16 s;
      {
        py::gil_scoped_release nogil;
        s = fmt == Format::Mp3 ? decode_dr_mp3_s16(path, offset, duration)
                               : decode_dr_wav_s16(path, offset, duration);
      }
      return py::make_tuple(pack<int16_t>(s.data.data(), s.channels, s.frames, mono), s.samplerate);
    }

    // Only a request that limits the range comes here; a whole-file read goes on to the direct
    // decode below.
    if (dr && !want_i16 && sr <= 0 && fmt == Format::Mp3 && mapped &&
        (offset > 0 || duration >= 0)) {
      py::object r = mp3_window_route(fm, offset, duration, mono);
      if (!r.is_none()) return r;
    }

    if (dr && !want_i16 && sr <= 0 && mapped) {
      RawAudio raw;
      bool done;
      {
        py::gil_scoped_release nogil;
        // Declared after the lock release and so destroyed before the lock is retaken: the flag
        // covers just the decode on this thread.
        SerialGuard guard(serial_arg);
        done = decode_dr_direct(fmt, fm, offset, duration, raw);
      }
      // False means that this decoder did not take the request, and the general road below starts
      // afresh.
      if (done) return emit_raw(std::move(raw), mono);
    }

    bool serial = false;
    // An explicit serial request also overrides threads, which reaches FFmpeg. The small-MP3 case
    // sets the flag alone and leaves threads as the caller gave it.
    if (serial_arg) {
      serial = true;
      threads = 1;
    } else if (fmt == Format::Mp3 && sr > 0 && mapped && fm.size < kMp3ResampleParallelBytes) {
      serial = true;
    }

    DecodedAudio a;
    {
      py::gil_scoped_release nogil;
      SerialGuard guard(serial);
      a = decode_f32(path, kind, fm, offset, duration, backend, threads, stream);
      // res_type is looked up only when a target rate is given, so it has no effect with sr <= 0.
      if (sr > 0) {
        const unsigned recipe = soxr_recipe_for(res_type);
        a = resample_soxr(a, sr, recipe);
      }
    }
    return emit_result(std::move(a), want_i16, mono);
  });
} catch (const std::bad_alloc&) {
  // The locals, the mapping among them, are already destroyed when this handler runs; path is a
  // parameter and can still be named.
  raise_memory_error("the samples of " + path);
}

// Works like the general road of load_py, but on memory: there is no backend choice, and a failed
// built-in decode can be retried with FFmpeg.
py::object load_bytes_py(const py::buffer& data, int sr, double offset, double duration,
                         bool mono, const std::string& dtype, const std::string& res_type,
                         int threads, int stream, bool strict) try {
  const bool want_i16 = parse_dtype(dtype);
  ByteView bytes(data);
  const InputKind kind = input_kind(bytes.data(), bytes.size());
  const Format fmt = kind.route;
  DecodedAudio a;
  {
    py::gil_scoped_release nogil;
    if (builtin_reads(fmt, stream)) {
      try {
        a = decode_dr_mem(fmt, bytes.data(), bytes.size(), offset, duration);
      } catch (const std::exception&) {
        // Strict callers get the built-in decoder's own error; the others get a second attempt on
        // the same bytes.
        if (strict) throw;
        a = decode_libav_mem(bytes.data(), bytes.size(), offset, duration, threads, 0, &kind);
      }
    } else {
      a = decode_libav_mem(bytes.data(), bytes.size(), offset, duration, threads, stream, &kind);
    }
    if (sr > 0) {
      const unsigned recipe = soxr_recipe_for(res_type);
      a = resample_soxr(a, sr, recipe);
    }
  }
  return emit_result(std::move(a), want_i16, mono);
} catch (const std::bad_alloc&) {
  raise_memory_error("the samples of the buffer");
}

py::object load_wav_planar_py(const std::string& path, double offset, double duration) {
  check_input_path(path);
  DecodedAudio a;
  {
    py::gil_scoped_release nogil;
    a = decode_dr_wav_planar(path, offset, duration);
  }
  // No channels means that the planar reader gave no result; None lets the caller choose another
  // way to load.
  if (a.channels < 1) return py::none();
  const py::ssize_t n = static_cast<py::ssize_t>(a.frames);
  const py::ssize_t ch = a.channels;
  const int rate = a.samplerate;
  // Makes the vector match the shape exactly. It has to come before the pointer is taken, since a
  // resize may move the storage.
  a.data.resize(static_cast<size_t>(n * ch));
  float* ptr = a.data.data();
  // Moving a vector hands over its heap block without relocating it, so ptr stays valid while the
  // capsule, as the array's base, keeps the block alive.
  py::capsule owner = own_vector(std::move(a.data));
  constexpr py::ssize_t f = sizeof(float);
  // Channels lie one after another, so strides are in bytes: 2 channels of 1000 frames give 4000
  // between channels and 4 between frames.
  py::array arr = ch == 1 ? py::array_t<float>({n}, {f}, ptr, owner)
                          : py::array_t<float>({ch, n}, {n * f, f}, ptr, owner);
  return py::make_tuple(arr, rate);
}

}  // namespace

void bind_load(py::module_& m) {
  // The defaults load the whole first stream at its own rate: sr = 0 skips resampling and a
  // negative duration reads to the end.
  m.def("load", &load_py, py::arg("path"), py::arg("sr") = 0, py::arg("offset") = 0.0,
        py::arg("duration") = -1.0, py::arg("mono") = false, py::arg("dtype") = "float32",
        py::arg("res_type") = "soxr_hq", py::arg("backend") = "auto", py::arg("threads") = 0,
        py::arg("stream") = 0, py::arg("serial") = false);
}

void bind_load_wav_planar(py::module_& m) {
  m.def("load_wav_planar", &load_wav_planar_py, py::arg("path"), py::arg("offset"),
        py::arg("duration"));
}

void bind_load_bytes(py::module_& m) {
  m.def("load_bytes", &load_bytes_py, py::arg("data"), py::arg("sr") = 0,
        py::arg("offset") = 0.0, py::arg("duration") = -1.0, py::arg("mono") = false,
        py::arg("dtype") = "float32", py::arg("res_type") = "soxr_hq", py::arg("threads") = 0,
        py::arg("stream") = 0, py::arg("strict") = true);
}

}  // namespace orvane::audio::py_bind
