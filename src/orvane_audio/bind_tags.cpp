// Tag and cover functions on files and in-memory files.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "audio/tags.h"
#include "orvane_audio/bind_groups_audio.h"
#include "orvane_audio/py_util.h"

namespace py = pybind11;

namespace orvane::audio::py_bind {
namespace {

// Needs the interpreter lock, since each entry creates Python objects. pybind11 decodes the text
// as UTF-8, so a tag holding invalid UTF-8 raises here instead of reaching the dict.
py::dict tags_to_dict(const TagMap& t) {
  py::dict d;
  for (const auto& kv : t)
    d[py::str(kv.first)] = py::str(kv.second);
  return d;
}

// str(o) as UTF-8; text that cannot be encoded (a lone surrogate) is a
// ValueError naming what it is.
std::string text_of(const py::handle& o, const std::string& what) {
  const py::str s(o);
  Py_ssize_t n = 0;
  // The pointer belongs to s, which caches its UTF-8 form, so the text has to be copied before s
  // goes. Taking the length from n keeps text with a NUL inside whole.
  const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
  if (!p) {
    // The failed encoding leaves a Python exception pending; it is dropped so that the ValueError
    // below takes its place.
    PyErr_Clear();
    throw py::value_error("orvane: tags: " + what + " cannot be encoded as UTF-8");
  }
  return std::string(p, static_cast<size_t>(n));
}

// Dict order decides between keys that convert to the same text.
TagMap dict_to_tags(const py::dict& d) {
  TagMap t;
  for (const auto& kv : d) {
    const std::string key = text_of(kv.first, "a key");
    // A value of None becomes empty text, while a key of None becomes "None". With {1: "a", "1":
    // "b"} both keys turn into "1" and the later assignment leaves "b".
    t[key] = kv.second.is_none() ? std::string() : text_of(kv.second, "the value of '" + key + "'");
  }
  return t;
}

py::object cover_to_py(const CoverArt& c) {
  // The picture bytes alone decide: a mime type or description without data still gives None.
  if (c.data.empty()) return py::none();
  return py::make_tuple(to_bytes(c.data), py::str(c.mime), py::str(c.description));
}

// None is no picture; only bytes (or a subclass) is a picture.
std::string picture_of(const py::object& o) {
  if (o.is_none()) return std::string();
  if (!PyBytes_Check(o.ptr()))
    throw py::type_error(std::string("Object of type '") + Py_TYPE(o.ptr())->tp_name +
                         "' is not an instance of 'bytes'");
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(o.ptr(), &p, &n) != 0) throw py::error_already_set();
  // A copy, so that the native writers can read it with the interpreter lock released. None and
  // b"" both end as an empty string and reach the writers with size 0.
  return std::string(p, static_cast<size_t>(n));
}

// Borrows from s: the pointer holds while s is alive and unmodified.
const uint8_t* bytes_ptr(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

py::object cover_py(const std::string& path) {
  CoverArt c;
  {
    // The inner scope ends before cover_to_py runs, because building the result needs the lock
    // again.
    py::gil_scoped_release nogil;
    c = read_cover(path);
  }
  return cover_to_py(c);
}

// The picture is converted before the lock is released. The catch covers the whole body, so by the
// time it runs the locals are gone and the lock is held again, as raise_memory_error requires.
void write_cover_py(const std::string& path, const py::object& data, const std::string& mime,
                    const std::string& description) try {
  const std::string pic = picture_of(data);
  py::gil_scoped_release nogil;
  write_cover(path, bytes_ptr(pic), pic.size(), mime, description);
} catch (const std::bad_alloc&) {
  raise_memory_error("rewriting " + path);
}

py::dict tags_bytes_py(const py::buffer& data) {
  // Declared outside the unlocked scope, so the Python buffer is both acquired and released with
  // the lock held.
  ByteView b(data);
  TagMap t;
  {
    py::gil_scoped_release nogil;
    t = read_tags_mem(b.data(), b.size());
  }
  return tags_to_dict(t);
}

py::object cover_bytes_py(const py::buffer& data) {
  ByteView b(data);
  CoverArt c;
  {
    py::gil_scoped_release nogil;
    c = read_cover_mem(b.data(), b.size());
  }
  return cover_to_py(c);
}

py::bytes write_tags_bytes_py(const py::buffer& data, const py::dict& tags) try {
  ByteView b(data);
  // Converted while the lock is held, since str() on a key or value may run Python code.
  const TagMap t = dict_to_tags(tags);
  std::vector<uint8_t> out;
  {
    py::gil_scoped_release nogil;
    out = write_tags_mem(b.data(), b.size(), t);
  }
  return to_bytes(out);
} catch (const std::bad_alloc&) {
  raise_memory_error("the rewritten file");
}

py::bytes write_cover_bytes_py(const py::buffer& data, const py::object& image,
                               const std::string& mime, const std::string& description) try {
  ByteView b(data);
  const std::string pic = picture_of(image);
  std::vector<uint8_t> out;
  {
    py::gil_scoped_release nogil;
    out = write_cover_mem(b.data(), b.size(), bytes_ptr(pic), pic.size(), mime, description);
  }
  return to_bytes(out);
} catch (const std::bad_alloc&) {
  raise_memory_error("the rewritten file");
}

void write_tags_py(const std::string& path, const py::dict& tags) try {
  const TagMap t = dict_to_tags(tags);
  py::gil_scoped_release nogil;
  write_tags(path, t);
} catch (const std::bad_alloc&) {
  raise_memory_error("rewriting " + path);
}

py::dict tags_py(const std::string& path) {
  TagMap t;
  {
    py::gil_scoped_release nogil;
    t = read_tags(path);
  }
  return tags_to_dict(t);
}

}  // namespace

void bind_tags_covers(py::module_& m) {
  m.def("cover", &cover_py, py::arg("path"));
  m.def("write_cover", &write_cover_py, py::arg("path"), py::arg("data"),
        py::arg("mime") = "image/jpeg", py::arg("description") = "");
  m.def("tags_bytes", &tags_bytes_py, py::arg("data"));
  m.def("cover_bytes", &cover_bytes_py, py::arg("data"));
  m.def("write_tags_bytes", &write_tags_bytes_py, py::arg("data"), py::arg("tags"));
  m.def("write_cover_bytes", &write_cover_bytes_py, py::arg("data"), py::arg("image"),
        py::arg("mime") = "image/jpeg", py::arg("description") = "");
  m.def("write_tags", &write_tags_py, py::arg("path"), py::arg("tags"));
  m.def("tags", &tags_py, py::arg("path"));
}

}  // namespace orvane::audio::py_bind
