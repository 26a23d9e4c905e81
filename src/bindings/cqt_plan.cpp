/*
 * Turns the Python list of constant-Q octaves into plain structs and refuses plans whose numbers
 * do not fit together. parse_octaves converts the fields and stores two kernel arrays per octave
 * in pin, re before im. check_cqt_plan then takes the same structs and arrays and tests them
 * against the geometry; it finds the arrays of octave i at 2i and 2i + 1, so pin must hold nothing
 * ahead of them. It has to pass before the kernel pointers are read by shape. check_classes is a
 * separate test for the step that maps constant-Q rows to chroma classes.
 */
#include "bindings/cqt_plan.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "bindings/framing_args.h"

namespace orvane::cpu {

namespace {

[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

std::string octave_tag(size_t i) { return "octave " + std::to_string(i) + ": "; }

// Written like a Python tuple, hence the trailing comma for one dimension: (5,).
std::string shape_of(const RealArrayT<double>& a) {
  std::string s = "(";
  for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
  return s + (a.ndim() == 1 ? ",)" : ")");
}

// An integer field of an octave item: a Python int (or anything with
// __index__, such as a numpy integer) within the 32-bit range.  pybind11's
// own cast would name neither the octave nor the field.
int octave_int(py::handle v, const std::string& tag, const char* field) {
  if (!PyIndex_Check(v.ptr()))
    throw py::type_error(tag + field + " must be an int, got " +
                         std::string(py::str(py::type::handle_of(v).attr("__name__"))));
  // PyNumber_Index returns a new reference, which steal takes over without raising the count. A
  // null result means that __index__ raised, and that Python error is passed on.
  const py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  // On overflow the conversion returns -1, which would pass the range test, so the flag must be
  // looked at as well.
  if (overflow != 0 || x < INT32_MIN || x > INT32_MAX)
    refuse(tag + field + " must lie in the 32-bit range, got " + std::string(py::str(i)));
  return static_cast<int>(x);
}

// Samples of level l: the length halved (rounding up) l times.
int64_t level_length(int64_t L, int l) {
  // Shifting a 64-bit value by 64 or more is undefined, so very deep levels are answered without a
  // shift.
  if (l >= 62) return L > 0 ? 1 : 0;
  const int64_t unit = int64_t(1) << l;
  // The shift rounds down and the low bits add one if anything was cut off: L = 10 and l = 2 give
  // 2 + 1 = 3, the same as halving step by step, 10 to 5 to 3.
  return (L >> l) + ((L & (unit - 1)) != 0);
}

}  // namespace

// The re and im pointers lead into array buffers that pin keeps alive, so the caller must hold pin
// for as long as it uses the returned structs.
std::vector<CqtOctaveHost> parse_octaves(const py::list& octaves,
                                         std::vector<RealArrayT<double>>& pin) {
  std::vector<CqtOctaveHost> out;
  pin.reserve(pin.size() + 2 * octaves.size());
  out.reserve(octaves.size());
  for (py::handle item : octaves) {
    // Other sequences, such as a list, are converted to a tuple first.
    const py::tuple t = py::isinstance<py::tuple>(item)
                            ? py::reinterpret_borrow<py::tuple>(item)
                            : py::tuple(py::reinterpret_borrow<py::object>(item));
    CqtOctaveHost oc;
    const std::string tag = octave_tag(out.size());
    oc.level = octave_int(t[0], tag, "level");
    oc.hop = octave_int(t[1], tag, "hop");
    oc.n_fft = octave_int(t[2], tag, "n_fft");
    oc.row_lo = octave_int(t[3], tag, "row_lo");
    pin.push_back(as_array<RealArrayT<double>>(t[4]));
    // Read before the next push_back, while back() is still the re array. The shape of im is not
    // looked at until check_cqt_plan.
    const int64_t rows = pin.back().shape(0);
    oc.re = pin.back().data();
    pin.push_back(as_array<RealArrayT<double>>(t[5]));
    oc.im = pin.back().data();
    // Guards the narrowing below. The octave is not in out yet, so out.size() is still its index.
    if (rows > INT32_MAX) refuse(octave_tag(out.size()) + "too many kernel rows");
    oc.rows = int(rows);
    out.push_back(oc);
  }
  return out;
}

void check_cqt_plan(const std::vector<CqtOctaveHost>& octs,
                    const std::vector<RealArrayT<double>>& pin, const CqtGeometry& geo,
                    bool one_per_level) {
  if (geo.n_bins < 0 || geo.frames < 0) refuse("array dimension must be non-negative");
  if (geo.n_levels < 1) refuse("n_levels must be >= 1, got " + std::to_string(geo.n_levels));
  if (geo.n_taps < 65)
    refuse("taps must hold the 65 half-band filter values, got " + std::to_string(geo.n_taps));
  std::unordered_map<int, size_t> owner;  // level -> the octave on it
  for (size_t i = 0; i < octs.size(); ++i) {
    const CqtOctaveHost& oc = octs[i];
    const std::string tag = octave_tag(i);
    if (oc.level < 0 || oc.level >= geo.n_levels)
      refuse(tag + "level " + std::to_string(oc.level) + " is outside [0, n_levels = " +
             std::to_string(geo.n_levels) + ")");
    if (oc.hop < 1) refuse(tag + "hop must be >= 1, got " + std::to_string(oc.hop));
    if (oc.n_fft < 1) refuse(tag + "n_fft must be >= 1, got " + std::to_string(oc.n_fft));
    // The sum is taken in 64 bits because row_lo and rows can each be near the int limit.
    if (oc.row_lo < 0 || int64_t(oc.row_lo) + oc.rows > geo.n_bins)
      refuse(tag + "rows [" + std::to_string(oc.row_lo) + ", " +
             std::to_string(int64_t(oc.row_lo) + oc.rows) + ") fall outside [0, n_bins = " +
             std::to_string(geo.n_bins) + ")");
    const RealArrayT<double>& re = pin[2 * i];
    const RealArrayT<double>& im = pin[2 * i + 1];
    const int64_t nb = oc.n_fft / 2 + 1;
    const auto fits = [&](const RealArrayT<double>& a) {
      return a.ndim() == 2 && a.shape(0) == oc.rows && a.shape(1) == nb;
    };
    if (!fits(re) || !fits(im))
      refuse(tag + "kernel re and im must both have shape (rows, n_fft/2+1) = (" +
             std::to_string(oc.rows) + ", " + std::to_string(nb) + "); got " + shape_of(re) +
             " and " + shape_of(im));
    const int64_t slen = level_length(geo.L, oc.level);
    // The level is padded by n_fft/2 on both sides. With an odd n_fft that adds only n_fft - 1
    // samples, so an empty level falls short: n_fft = 5 gives 4. Refusing it keeps the numerator
    // of the frame count from going negative.
    const int64_t plen = slen + 2 * int64_t(oc.n_fft / 2);
    if (plen < oc.n_fft)
      refuse("input of " + std::to_string(plen) +
             " samples is shorter than n_fft with center=False");
    // For L = 16000 at level 1, slen is 8000; with n_fft = 1024 and hop = 256, plen is 9024 and
    // the level yields 8000 / 256 + 1 = 32 frames. Asking for fewer is allowed.
    const int64_t nfl = (plen - oc.n_fft) / oc.hop + 1;
    if (geo.frames > nfl)
      refuse(tag + "level " + std::to_string(oc.level) + " gives " + std::to_string(nfl) +
             " frames with hop " + std::to_string(oc.hop) + "; frames = " +
             std::to_string(geo.frames) + " asks for more");
    if (one_per_level) {
      // emplace leaves an existing entry alone, so on a clash the iterator leads to the earlier
      // octave, which the message names.
      const auto seen = owner.emplace(oc.level, i);
      if (!seen.second)
        refuse(tag + "level " + std::to_string(oc.level) + " already has octave " +
               std::to_string(seen.first->second) +
               "; the gradient takes at most one octave per level");
    }
  }
}

void check_classes(const RealArrayT<int64_t>& cls, int n_bins, int n_chroma) {
  if (n_chroma < 0) refuse("array dimension must be non-negative");
  // Extra entries are allowed and ignored; just the first n_bins are read.
  if (cls.size() < n_bins)
    refuse("classes must hold one class per constant-Q row (" + std::to_string(n_bins) +
           "), got " + std::to_string(cls.size()));
  const int64_t* c = cls.data();
  // With n_chroma = 0 no class is in range, so any row at all is refused.
  for (int i = 0; i < n_bins; ++i)
    if (c[i] < 0 || c[i] >= n_chroma)
      refuse("class " + std::to_string(c[i]) + " of row " + std::to_string(i) +
             " is outside [0, n_chroma = " + std::to_string(n_chroma) + ")");
}

}  // namespace orvane::cpu
