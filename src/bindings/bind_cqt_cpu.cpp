// Constant-Q group of _cpu: cqt_run, cqt_adjoint_run, chroma_run and
// chroma_adjoint_run.  The plan (levels, half-band taps, octaves with their
// kernels, row classes) comes from the Python layer; it is checked here
// before any native work so a bad plan raises ValueError instead of reading
// or writing outside its arrays.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <complex>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/bind_groups_cpu.h"
#include "bindings/cqt_plan.h"
#include "bindings/framing_args.h"
#include "bindings/memory_need.h"
#include "bindings/strided_arg.h"
#include "core/numpy_util.h"
#include "cpu/ops/cqt.h"
#include "cpu/types.h"

namespace orvane::cpu {
namespace {

using Pin = std::vector<RealArrayT<double>>;

// Establishes the rank that lets the callers read shape(0) and shape(1) directly.
template <typename T>
RealArrayT<T> signal_arg(py::handle yo) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  return y;
}

// Compares element counts only, so a flat gradient with the right number of values is accepted as
// well as a 3-D one.
void check_grad_size(const char* what, int64_t have, int64_t want) {
  if (have != want)
    throw std::invalid_argument(std::string("g must hold ") + what + " = " +
                                std::to_string(want) + " values, got " + std::to_string(have));
}

// A (batch, rows, frames) gradient is read through its own strides; one of
// any other shape is read in C order, since only its element count matters.
template <typename E>
FrameStrides grad_rows(StridedArg<E>& g, int64_t batch, int64_t rows, int64_t frames) {
  // The shape must match on all three axes before the array's own strides are used. Otherwise g
  // itself is repacked, which is why it is taken by non-const reference.
  if (g.ndim() == 3 && g.shape(0) == batch && g.shape(1) == rows && g.shape(2) == frames)
    return g.frames(true).s;
  g.to_c_order();
  // Steps of a packed (batch, rows, frames) array: with 84 rows and 100 frames, the next batch
  // entry is 8400 values away, the next frame 1 and the next row 100.
  return {rows * frames, 1, frames};
}

// A result larger than this process can hold is refused before it is
// allocated (and, for the constant-Q result, cleared row by row).
void check_result_memory(const char* fn, std::initializer_list<int64_t> shape, size_t elem) {
  // Only checks and allocates nothing. For example, {2, 84, 1000} complex floats ask for 2 * 84 *
  // 1000 * 8 = 1344000 bytes.
  MemoryNeed(fn).add("result", shape, elem).check();
}

// The result comes uncleared from the host cache: rows that no octave covers
// are zeroed so they never show stale memory.
template <typename E>
void clear_uncovered(E* out, int64_t batch, int n_bins, int64_t frames,
                     const std::vector<CqtOctaveHost>& octs) {
  // Needs a plan that check_cqt_plan has accepted, since row_lo and rows index this vector
  // unchecked. With n_bins = 5 and octaves on rows 0-1 and 3-4, only row 2 stays unmarked and is
  // zeroed in each batch entry.
  std::vector<char> covered(size_t(n_bins), 0);
  for (const auto& oc : octs)
    std::fill(covered.begin() + oc.row_lo, covered.begin() + oc.row_lo + oc.rows, char(1));
  // b is 64-bit, which keeps the whole offset in 64-bit arithmetic. Batch entry 1, row 2 of 5 bins
  // with 10 frames starts at (1 * 5 + 2) * 10 = 70.
  for (int64_t b = 0; b < batch; ++b)
    for (int r = 0; r < n_bins; ++r)
      if (!covered[r]) std::fill_n(out + (b * n_bins + r) * frames, frames, E(0));
}

// Forward constant-Q transform in precision T. The plan is parsed and checked first, then the
// output mode decides the element type of the result, and the lambda does the same work for either
// type.
template <typename T>
py::object cqt_run_t(py::handle yo, int n_levels, const py::list& octaves,
                     const RealArrayT<double>& tp, int n_bins, int64_t frames, Output mode,
                     double eps) {
  const auto y = signal_arg<T>(yo);
  const int64_t batch = y.shape(0), n = y.shape(1);
  // Keeps the float64 arrays behind the parsed octaves referenced until the function returns, and
  // so for as long as the kernel runs without the GIL.
  Pin pin;
  const auto octs = parse_octaves(octaves, pin);
  // The last argument is false in the two forward functions and true in the two adjoints; keep
  // that when copying this call.
  check_cqt_plan(octs, pin, {n, n_levels, n_bins, frames, int64_t(tp.size())}, false);
  // A generic lambda, because the result is an array of complex<T> or of T depending on mode. It
  // owns the array it is given and moves it out after the GIL has been taken back.
  const auto run = [&](auto result) -> py::object {
    auto* out = result.mutable_data();
    {
      py::gil_scoped_release nogil;
      clear_uncovered(out, batch, n_bins, frames, octs);
      cqt_forward<T>(y.data(), batch, n, n_levels, octs, tp.data(), n_bins, frames, mode, eps,
                     out);
    }
    return std::move(result);
  };
  // Comes before either allocation below. A complex element takes twice the bytes of a real one,
  // so the size has to follow mode.
  check_result_memory("cqt_run", {batch, n_bins, frames},
                      mode == Output::Complex ? sizeof(std::complex<T>) : sizeof(T));
  if (mode == Output::Complex)
    return run(pooled_array<std::complex<T>>({batch, n_bins, frames}));
  return run(pooled_array<T>({batch, n_bins, frames}));
}

// The taps are read as float64 in both precisions; only the signal and the result change type with
// y.
py::object cqt_run(py::handle y, int n_levels, const py::list& octaves, py::handle taps,
                   int n_bins, int64_t frames, const std::string& output, double eps) {
  const Output mode = parse_output(output);
  const auto tp = as_array<RealArrayT<double>>(taps);
  if (wants_double(y))
    return cqt_run_t<double>(y, n_levels, octaves, tp, n_bins, frames, mode, eps);
  return cqt_run_t<float>(y, n_levels, octaves, tp, n_bins, frames, mode, eps);
}

// Returns a gradient shaped like y. The adjoint kernel is given y as well as g, so both the signal
// and the settings of the forward call must be passed again.
template <typename T>
py::object cqt_adjoint_run_t(py::handle go, py::handle yo, int n_levels, const py::list& octaves,
                             const RealArrayT<double>& tp, int n_bins, int64_t frames,
                             Output mode, double eps) {
  const auto y = signal_arg<T>(yo);
  const int64_t batch = y.shape(0), n = y.shape(1);
  Pin pin;
  const auto octs = parse_octaves(octaves, pin);
  check_cqt_plan(octs, pin, {n, n_levels, n_bins, frames, int64_t(tp.size())}, true);
  // Has y's own shape, so its size is bounded by an input that is already in memory.
  auto gx = pooled_array<T>({batch, n});
  T* gxp = gx.mutable_data();
  // g is taken by value and is not const, because grad_rows may repack it.
  const auto run = [&](auto g) {
    check_grad_size("batch*n_bins*frames", g.size(), batch * n_bins * frames);
    // Runs before g.data() is read below, since repacking may replace the buffer, and before the
    // GIL is released, since it works on a Python array.
    const FrameStrides gs = grad_rows(g, batch, n_bins, frames);
    py::gil_scoped_release nogil;
    cqt_adjoint_forward<T>(y.data(), g.data(), gs, batch, n, n_levels, octs, tp.data(), frames,
                           mode, eps, gxp);
  };
  // The gradient has the element type of the matching forward result: complex for the complex
  // output, real for the others.
  if (mode == Output::Complex)
    run(StridedArg<std::complex<T>>(go));
  else
    run(StridedArg<T>(go));
  return std::move(gx);
}

// The precision follows y, and g is read in that same precision.
py::object cqt_adjoint_run(py::handle g, py::handle y, int n_levels, const py::list& octaves,
                           py::handle taps, int n_bins, int64_t frames, const std::string& output,
                           double eps) {
  const Output mode = parse_output(output);
  const auto tp = as_array<RealArrayT<double>>(taps);
  if (wants_double(y))
    return cqt_adjoint_run_t<double>(g, y, n_levels, octaves, tp, n_bins, frames, mode, eps);
  return cqt_adjoint_run_t<float>(g, y, n_levels, octaves, tp, n_bins, frames, mode, eps);
}

// Chroma from the same plan: cls assigns each of the n_bins constant-Q rows to one of n_chroma
// classes, and the result has one row per class. Nothing is cleared beforehand, so chroma_forward
// must write every value of the pooled result.
template <typename T>
py::object chroma_run_t(py::handle yo, int n_levels, const py::list& octaves,
                        const RealArrayT<double>& tp, const RealArrayT<int64_t>& cls, int n_bins,
                        int n_chroma, int64_t frames) {
  const auto y = signal_arg<T>(yo);
  const int64_t batch = y.shape(0), n = y.shape(1);
  Pin pin;
  const auto octs = parse_octaves(octaves, pin);
  check_cqt_plan(octs, pin, {n, n_levels, n_bins, frames, int64_t(tp.size())}, false);
  // The kernel gets only the bare class pointer, so the array's length and values have to be
  // checked here.
  check_classes(cls, n_bins, n_chroma);
  check_result_memory("chroma_run", {batch, n_chroma, frames}, sizeof(T));
  auto result = pooled_array<T>({batch, n_chroma, frames});
  T* out = result.mutable_data();
  {
    py::gil_scoped_release nogil;
    chroma_forward<T>(y.data(), batch, n, n_levels, octs, tp.data(), n_bins, frames, cls.data(),
                      n_chroma, out);
  }
  return std::move(result);
}

// Classes are read as int64 whichever precision y selects.
py::object chroma_run(py::handle y, int n_levels, const py::list& octaves, py::handle taps,
                      py::handle classes, int n_bins, int n_chroma, int64_t frames) {
  const auto tp = as_array<RealArrayT<double>>(taps);
  const auto cls = as_array<RealArrayT<int64_t>>(classes);
  if (wants_double(y))
    return chroma_run_t<double>(y, n_levels, octaves, tp, cls, n_bins, n_chroma, frames);
  return chroma_run_t<float>(y, n_levels, octaves, tp, cls, n_bins, n_chroma, frames);
}

// The gradient holds every frame's peak (its largest class sum) constant:
// each constant-Q row receives its class's gradient divided by that peak,
// and nothing flows through which class is largest or through the 1e-30
// floor of silent frames.
template <typename T>
py::object chroma_adjoint_run_t(py::handle go, py::handle yo, int n_levels,
                                const py::list& octaves, const RealArrayT<double>& tp,
                                const RealArrayT<int64_t>& cls, int n_bins, int n_chroma,
                                int64_t frames) {
  const auto y = signal_arg<T>(yo);
  const int64_t batch = y.shape(0), n = y.shape(1);
  Pin pin;
  const auto octs = parse_octaves(octaves, pin);
  check_cqt_plan(octs, pin, {n, n_levels, n_bins, frames, int64_t(tp.size())}, true);
  check_classes(cls, n_bins, n_chroma);
  // Chroma is real, so one gradient type is enough and there is no output mode to branch on.
  StridedArg<T> g(go);
  auto gx = pooled_array<T>({batch, n});
  T* gxp = gx.mutable_data();
  // The expected count uses n_chroma, not n_bins: the gradient arrives per class and is spread
  // over the constant-Q rows inside the kernel.
  check_grad_size("batch*n_chroma*frames", g.size(), batch * n_chroma * frames);
  const FrameView<T> gv{g.data(), grad_rows(g, batch, n_chroma, frames)};
  {
    py::gil_scoped_release nogil;
    chroma_backward<T>(gv, y.data(), batch, n, n_levels, octs, tp.data(), n_bins, frames,
                       cls.data(), n_chroma, gxp);
  }
  return std::move(gx);
}

// As in the constant-Q adjoint, y and not g picks the precision.
py::object chroma_adjoint_run(py::handle g, py::handle y, int n_levels, const py::list& octaves,
                              py::handle taps, py::handle classes, int n_bins, int n_chroma,
                              int64_t frames) {
  const auto tp = as_array<RealArrayT<double>>(taps);
  const auto cls = as_array<RealArrayT<int64_t>>(classes);
  if (wants_double(y))
    return chroma_adjoint_run_t<double>(g, y, n_levels, octaves, tp, cls, n_bins, n_chroma, frames);
  return chroma_adjoint_run_t<float>(g, y, n_levels, octaves, tp, cls, n_bins, n_chroma, frames);
}

}  // namespace

// eps has the same default in cqt_run and cqt_adjoint_run, and the two must change together so
// that a gradient matches its forward pass. The chroma functions take neither eps nor output.
void bind_cqt(py::module_& m) {
  m.def("cqt_adjoint_run", &cqt_adjoint_run, py::arg("g"), py::arg("y"), py::arg("n_levels"),
        py::arg("octaves"), py::arg("taps"), py::arg("n_bins"), py::arg("frames"),
        py::arg("output"), py::arg("eps") = 1e-10);
  m.def("cqt_run", &cqt_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
        py::arg("taps"), py::arg("n_bins"), py::arg("frames"), py::arg("output"),
        py::arg("eps") = 1e-10);
  m.def("chroma_run", &chroma_run, py::arg("y"), py::arg("n_levels"), py::arg("octaves"),
        py::arg("taps"), py::arg("classes"), py::arg("n_bins"), py::arg("n_chroma"),
        py::arg("frames"));
  m.def("chroma_adjoint_run", &chroma_adjoint_run, py::arg("g"), py::arg("y"),
        py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"),
        py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
}

}  // namespace orvane::cpu
