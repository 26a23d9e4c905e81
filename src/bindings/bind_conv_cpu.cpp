// _cpu convolution group: FFT convolution of row sets (real and complex) and
// its backward pass.  Every size and window is checked against the FFT length
// here, because the operations copy rows into padded buffers unchecked.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "bindings/bind_groups_cpu.h"
#include "bindings/memory_need.h"
#include "bindings/strided_arg.h"
#include "core/numpy_util.h"
#include "cpu/ops/conv.h"

namespace orvane::cpu {

namespace py = pybind11;

namespace {

// pybind11 turns std::invalid_argument into a Python ValueError. The noreturn mark lets the checks
// below use it as a plain statement.
[[noreturn]] void refuse(const std::string& msg) { throw std::invalid_argument(msg); }

std::string num(int64_t v) { return std::to_string(v); }

// Call this before the fit and window checks: with nf in [1, INT_MAX], their nf - len cannot
// overflow for a non-negative len.
void check_nf(int64_t nf) {
  if (nf < 1 || nf > INT_MAX)
    refuse("conv: nf must be in [1, " + num(INT_MAX) + "], got " + num(nf));
}

// A row of exactly nf samples passes, since it fills the padded buffer without running over.
void check_fits(const char* what, int64_t len, int64_t nf) {
  if (len > nf)
    refuse(std::string("conv: ") + what + " rows of " + num(len) + " samples do not fit nf = " +
           num(nf));
}

// [first, first + len) within [0, nf); a negative len is left to the result
// allocation, which refuses it with its own message.
void check_window(const char* what, int64_t first, int64_t len, int64_t nf) {
  // Written as first > nf - len, because first + len could overflow for a huge first. With nf = 16
  // and len = 6, first = 10 passes (10 > 10 is false), while len = 7 is refused (10 > 9).
  if (first < 0 || (len >= 0 && first > nf - len))
    refuse(std::string("conv: ") + what + " [" + num(first) + ", " + num(first) + " + " +
           num(len) + ") must lie within [0, nf = " + num(nf) + ")");
}

// The result and, unless there is nothing to transform, the least the
// transforms of nf hold: one padded row and two spectra.
template <typename E>
void check_conv_memory(const char* fn, std::initializer_list<int64_t> result, int64_t nf,
                       bool empty) {
  // E is the element type, so complex rows count double. For nf = 1024 in float the padded rows
  // add 3 * 1024 * 4 = 12288 bytes.
  MemoryNeed need(fn);
  need.add("result", result, sizeof(E));
  if (!empty) need.add("padded rows", {3, nf}, sizeof(E));
  need.check();
}

template <typename Arr>
void check_2d(const Arr& a, const Arr& b) {
  if (a.ndim() != 2 || b.ndim() != 2) refuse("expected 2-D (rows, samples) arrays");
}

// Common body of the real and complex convolutions: E is the element type, Arr the array type that
// both inputs are converted to, and op the kernel that fills the (R, outlen) result. The kernel
// gets bare pointers and sizes, so each limit it depends on has to be settled before the call.
template <typename E, typename Arr, typename Op>
py::object conv_run_t(py::object a_o, py::object b_o, int64_t nf, int64_t start,
                      int64_t outlen, Op op) {
  Arr a(a_o);
  Arr b(b_o);
  check_2d(a, b);
  const int64_t R = a.shape(0), n = a.shape(1);
  const int64_t Rb = b.shape(0), m = b.shape(1);
  // b brings either one row for all rows of a or one row each. Zero rows of b pass only when a has
  // none either, so op is never called without a row of b.
  if (Rb != R && Rb != 1) refuse("conv: b rows must be 1 or match a");
  check_nf(nf);
  check_fits("a", n, nf);
  check_fits("b", m, nf);
  check_window("window", start, outlen, nf);
  // A negative outlen counts as empty too, which keeps it out of the padded-row estimate and away
  // from op.
  const bool empty = R == 0 || outlen <= 0;
  check_conv_memory<E>("conv", {R, outlen}, nf, empty);
  py::array_t<E> y = pooled_array<E>({R, outlen});
  if (empty) return std::move(y);
  E* yp = y.mutable_data();
  {
    py::gil_scoped_release nogil;
    op(a.data(), b.data(), R, Rb, n, m, nf, start, outlen, yp);
  }
  return std::move(y);
}

// Backward counterpart of conv_run_t. Rows of gy are placed at off within a length of nf, and the
// window [sl_start, sl_start + sl_len) of the outcome is returned. With sum_rows the rows are
// added into one, as the gradient of a single row shared by all the others requires.
template <typename E, typename Arr, typename Op>
py::object conv_bwd_run_t(py::object gy_o, py::object w_o, int64_t nf, int64_t off,
                          int64_t sl_start, int64_t sl_len, bool sum_rows, Op op) {
  // The gradient is read through its own strides; w is reversed as it is
  // copied, so it is taken in C order.
  const StridedArg<E> gy(gy_o);
  Arr w(w_o);
  // The checked accessor raises IndexError for a missing axis.
  const int64_t R = gy.shape(0), Rw = w.shape(0);
  const int64_t lenw = w.shape(1), leng = gy.shape(1);
  if (gy.ndim() != 2 || w.ndim() != 2) refuse("expected 2-D (rows, samples) arrays");
  // An empty w is tolerated only when gy has no rows, because op is then skipped.
  if (Rw < 1 && R > 0) refuse("conv: w must have at least one row");
  check_nf(nf);
  check_fits("w", lenw, nf);
  // The same overflow-proof form as in check_window: for nf = 16 and rows of 5 samples, off may go
  // up to 11.
  if (off < 0 || off > nf - leng)
    refuse("conv: gy rows of " + num(leng) + " samples placed at off = " + num(off) +
           " must lie within [0, nf = " + num(nf) + ")");
  check_window("window", sl_start, sl_len, nf);
  // With sum_rows the result has one row even for R = 0, so sl_len = 4 returns a 1 x 4 array of
  // zeros; without it the result is 0 x 4.
  const int64_t out_rows = sum_rows ? int64_t(1) : R;
  const bool empty = R == 0 || sl_len <= 0;
  check_conv_memory<E>("conv backward", {out_rows, sl_len}, nf, empty);
  py::array_t<E> out = pooled_array<E>({out_rows, sl_len});
  // Taken before the branch because both the zero fill and the kernel write through it.
  E* op_out = out.mutable_data();
  if (empty) {
    // No rows: the sum over them is zero.
    std::fill_n(op_out, out_rows * sl_len, E(0));
    return std::move(out);
  }
  {
    py::gil_scoped_release nogil;
    op(gy.rows(), w.data(), R, Rw, leng, lenw, nf, off, sl_start, sl_len, sum_rows, op_out);
  }
  return std::move(out);
}

// a alone picks the precision, and b is converted to match it.
py::object conv_run(py::object a, py::object b, int64_t nf, int64_t start, int64_t outlen) {
  if (wants_double(a))
    return conv_run_t<double, RealArrayT<double>>(a, b, nf, start, outlen, conv_forward<double>);
  return conv_run_t<float, RealArrayT<float>>(a, b, nf, start, outlen, conv_forward<float>);
}

// The element type is complex here, so nf, start and outlen count complex values, not their real
// and imaginary parts.
py::object conv_cplx_run(py::object a, py::object b, int64_t nf, int64_t start, int64_t outlen) {
  if (wants_double(a))
    return conv_run_t<std::complex<double>, CplxArrayT<double>>(a, b, nf, start, outlen,
                                                                conv_cplx_forward<double>);
  return conv_run_t<std::complex<float>, CplxArrayT<float>>(a, b, nf, start, outlen,
                                                            conv_cplx_forward<float>);
}

// The precision follows the gradient gy, and w is converted to it.
py::object conv_bwd_run(py::object gy, py::object w, int64_t nf, int64_t off, int64_t sl_start,
                        int64_t sl_len, bool sum_rows) {
  if (wants_double(gy))
    return conv_bwd_run_t<double, RealArrayT<double>>(gy, w, nf, off, sl_start, sl_len, sum_rows,
                                                      conv_bwd_forward<double>);
  return conv_bwd_run_t<float, RealArrayT<float>>(gy, w, nf, off, sl_start, sl_len, sum_rows,
                                                  conv_bwd_forward<float>);
}

// Same checks and window rules as the real version; lengths and offsets again count complex
// values.
py::object conv_cplx_bwd_run(py::object gy, py::object w, int64_t nf, int64_t off,
                             int64_t sl_start, int64_t sl_len, bool sum_rows) {
  if (wants_double(gy))
    return conv_bwd_run_t<std::complex<double>, CplxArrayT<double>>(
        gy, w, nf, off, sl_start, sl_len, sum_rows, conv_cplx_bwd_forward<double>);
  return conv_bwd_run_t<std::complex<float>, CplxArrayT<float>>(
      gy, w, nf, off, sl_start, sl_len, sum_rows, conv_cplx_bwd_forward<float>);
}

}  // namespace

// The argument names are part of the Python interface, so renaming one breaks keyword callers.
// There are no defaults: the caller has to work out nf and the windows.
void bind_conv(py::module_& m) {
  m.def("conv_run", &conv_run, py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
        py::arg("outlen"));
  m.def("conv_cplx_run", &conv_cplx_run, py::arg("a"), py::arg("b"), py::arg("nf"),
        py::arg("start"), py::arg("outlen"));
  m.def("conv_bwd_run", &conv_bwd_run, py::arg("gy"), py::arg("w"), py::arg("nf"),
        py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
  m.def("conv_cplx_bwd_run", &conv_cplx_bwd_run, py::arg("gy"), py::arg("w"), py::arg("nf"),
        py::arg("off"), py::arg("sl_start"), py::arg("sl_len"), py::arg("sum_rows"));
}

}  // namespace orvane::cpu
