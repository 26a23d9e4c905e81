// Cepstra group of _cpu: cepstra_run and the log-mel gradient cepstra_gm_run.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "bindings/bind_common_cpu.h"
#include "bindings/bind_groups_cpu.h"
#include "bindings/framing_args.h"
#include "bindings/strided_arg.h"
#include "core/numpy_util.h"
#include "cpu/framing.h"
#include "cpu/ops/cepstra.h"
#include "dsp/dct.h"
#include "dsp/window.h"

namespace orvane::cpu {
namespace {

// One text serves both gradient failures, a wrong number of dimensions and wrong extents, so the
// caller sees the expected layout whichever check trips.
const char* const kGradShape = "expected gC (batch, n_out, frames) and y (batch, samples)";

// Shared checks and per-call tables of both functions.
template <typename T>
struct CepstraSetup {
  // batch and n come from y's shape, n_bands from the filter bank's row count and nf from
  // stft_frame_count. The vectors below stay empty until cepstra_build fills them.
  int64_t batch, n, nf, n_bands;
  std::vector<T> win, D;
  std::vector<Band<T>> bands;
};

// Every check and size of a call; nothing is built yet.
template <typename T>
CepstraSetup<T> cepstra_sizes(const RealArrayT<T>& y, const WindowSpec& wspec,
                              const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                              int n_out, PadMode pad_mode) {
  // Both arrays must already be 2-D, because shape(1) is read without a look at ndim. The callers
  // check y, and filterbank() checks fb.
  CepstraSetup<T> s;
  s.batch = y.shape(0);
  s.n = y.shape(1);
  s.n_bands = fb.shape(0);
  // Bins of a one-sided spectrum: n_fft = 2048 gives 1025, and the integer division makes n_fft =
  // 5 give 3.
  const int half = n_fft / 2 + 1;
  if (fb.shape(1) != half)
    throw std::invalid_argument("filterbank has " + std::to_string(fb.shape(1)) +
                                " bins; expected n_fft/2+1 = " + std::to_string(half));
  // Keep this ahead of the frame count, which takes hop as an input.
  check_hop(hop);
  s.nf = stft_frame_count(s.n, n_fft, hop, center);
  check_window(wspec, n_fft, n_fft);
  check_reflect_source(s.n, center, pad_mode);
  // Zero is allowed and leads to a result with no coefficient rows; only negative counts are
  // refused.
  if (n_out < 0) throw std::invalid_argument("n_out must be >= 0, got " + std::to_string(n_out));
  return s;
}

// The lower bound of a call's memory: its result, the DCT matrix and the
// frame work.
template <typename T>
void check_cepstra_memory(const char* fn, const CepstraSetup<T>& s, int n_fft, int n_out,
                          std::initializer_list<int64_t> result, bool empty) {
  // Must run before pooled_array, so that an oversized request fails here with the function's
  // name. An empty call skips cepstra_build, so its DCT matrix is not counted. As an example, 20
  // coefficients over 128 bands in float add 20 * 128 * 4 = 10240 bytes.
  MemoryNeed need(fn);
  need.add("result", result, sizeof(T));
  if (!empty) need.add("DCT matrix", {n_out, s.n_bands}, sizeof(T));
  add_frame_work<T>(need, n_fft, empty).check();
}

// The window, the filter-bank rows and the DCT matrix.
template <typename T>
void cepstra_build(CepstraSetup<T>& s, const WindowSpec& wspec, const RealArrayT<double>& fb,
                   int n_fft, int n_out, double lifter) {
  // Allocates, so it is called only once the size and memory checks have passed and the call is
  // known not to be empty.
  s.win = make_window<T>(wspec, n_fft, n_fft);
  s.bands = compress_bands<T>(fb, static_cast<int>(s.n_bands), n_fft / 2 + 1);
  // The lifter goes into the DCT rows here and is not handed to the kernels, so forward and
  // gradient both get it through s.D.
  s.D = dct_rows<T>(n_out, static_cast<int>(s.n_bands), lifter);
}

// Forward pass in precision T: check, measure, allocate, build the tables, then let
// cepstra_forward fill the (batch, n_out, frames) result.
template <typename T>
py::object cepstra_run_t(py::handle yo, const WindowSpec& wspec, const RealArrayT<double>& fb,
                         int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                         double eps, PadMode pad_mode) {
  auto y = as_array<RealArrayT<T>>(yo);
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  auto s = cepstra_sizes<T>(y, wspec, fb, n_fft, hop, center, n_out, pad_mode);
  // A filter bank with no bands does not count as empty here: the result still has batch * n_out *
  // nf values that cepstra_forward has to write.
  const bool empty = s.batch == 0 || n_out == 0;
  check_cepstra_memory<T>("cepstra_run", s, n_fft, n_out, {s.batch, n_out, s.nf}, empty);
  auto result = pooled_array_fmajor<T>({s.batch, n_out, s.nf});
  if (empty) return std::move(result);
  cepstra_build(s, wspec, fb, n_fft, n_out, lifter);
  T* out = result.mutable_data();
  {
    // Only raw pointers and C++ vectors are used in this scope, while the locals y and result keep
    // the buffers alive. The scope closes before the return, so the Python object is handed over
    // with the GIL held.
    py::gil_scoped_release nogil;
    cepstra_forward<T>(y.data(), s.batch, s.n, s.win, s.bands, n_fft, hop, center, pad_mode, s.D,
                       n_out, top_db, eps, out);
  }
  return std::move(result);
}

// The result is laid out (batch, frames, bands), with frames before bands, unlike gC. The adjoint
// receives y and the same window, bands, DCT rows, top_db and eps that the forward pass uses.
template <typename T>
py::object cepstra_gm_run_t(py::handle go, py::handle yo, const WindowSpec& wspec,
                            const RealArrayT<double>& fb, int n_fft, int hop, bool center,
                            int n_out, double lifter, double top_db, double eps, PadMode pad_mode) {
  const StridedArg<T> gC(go);
  auto y = as_array<RealArrayT<T>>(yo);
  // Both ranks are settled before cepstra_sizes reads y.shape(1) and before gC.shape(2) is
  // compared below.
  if (gC.ndim() != 3 || y.ndim() != 2) throw std::invalid_argument(kGradShape);
  auto s = cepstra_sizes<T>(y, wspec, fb, n_fft, hop, center, n_out, pad_mode);
  // The gradient is read as (batch, n_out, frames); anything else would be
  // read past its end or misaligned.
  if (gC.shape(0) != s.batch || gC.shape(1) != n_out || gC.shape(2) != s.nf)
    throw std::invalid_argument(kGradShape);
  // The roles are swapped against the forward pass: n_out = 0 still leaves batch * nf * n_bands
  // gradient values to write, while no bands means no values at all.
  const bool empty = s.batch == 0 || s.n_bands == 0;
  check_cepstra_memory<T>("cepstra_gm_run", s, n_fft, n_out, {s.batch, s.nf, s.n_bands}, empty);
  auto result = pooled_array<T>({s.batch, s.nf, s.n_bands});
  if (empty) return std::move(result);
  cepstra_build(s, wspec, fb, n_fft, n_out, lifter);
  T* out = result.mutable_data();
  {
    py::gil_scoped_release nogil;
    cepstra_adjoint_gm<T>(gC.frames(true), y.data(), s.batch, s.n, s.win, s.bands, n_fft, hop,
                          center, pad_mode, s.D, n_out, top_db, eps, out);
  }
  return std::move(result);
}

// The bank is read as float64 whatever the signal's precision; compress_bands converts the weights
// to T later.
RealArrayT<double> filterbank(py::handle fb_obj) {
  auto fb = as_array<RealArrayT<double>>(fb_obj);
  if (fb.ndim() != 2) throw std::invalid_argument("filterbank must be 2-D (n_bands, bins)");
  return fb;
}

// The precision of y alone selects the instantiation; the window, padding mode and bank are parsed
// once, before that choice.
py::object cepstra_run(py::handle y, py::handle window, py::handle fb_obj, int n_fft, int hop,
                       bool center, int n_out, double lifter, double top_db, double eps,
                       const std::string& pad_mode) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  auto fb = filterbank(fb_obj);
  if (wants_double(y))
    return cepstra_run_t<double>(y, wspec, fb, n_fft, hop, center, n_out, lifter, top_db, eps, pm);
  return cepstra_run_t<float>(y, wspec, fb, n_fft, hop, center, n_out, lifter, top_db, eps, pm);
}

py::object cepstra_gm_run(py::handle gC, py::handle y, py::handle window, py::handle fb_obj,
                          int n_fft, int hop, bool center, int n_out, double lifter, double top_db,
                          double eps, const std::string& pad_mode) {
  const WindowSpec wspec = window_arg(window);
  const PadMode pm = parse_pad_mode(pad_mode);
  auto fb = filterbank(fb_obj);
  // y decides here too, not gC, so the gradient runs in the same precision as the forward call on
  // that signal.
  if (wants_double(y))
    return cepstra_gm_run_t<double>(gC, y, wspec, fb, n_fft, hop, center, n_out, lifter, top_db,
                                    eps, pm);
  return cepstra_gm_run_t<float>(gC, y, wspec, fb, n_fft, hop, center, n_out, lifter, top_db, eps,
                                 pm);
}

}  // namespace

// The defaults of eps and pad_mode must stay equal in both functions, or a gradient call that
// relies on them would belong to a different forward pass.
void bind_cepstra(py::module_& m) {
  m.def("cepstra_run", &cepstra_run, py::arg("y"), py::arg("window"), py::arg("fb"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"), py::arg("lifter"),
        py::arg("top_db"), py::arg("eps") = 1e-10, py::arg("pad_mode") = "reflect");
  m.def("cepstra_gm_run", &cepstra_gm_run, py::arg("gC"), py::arg("y"), py::arg("window"),
        py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("n_out"),
        py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10,
        py::arg("pad_mode") = "reflect");
}

}  // namespace orvane::cpu
