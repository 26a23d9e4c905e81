/*
 * Holds the numpy side of real and complex convolution in one template: convert both operands,
 * check shapes and sizes, gather the memory needs, upload, run, copy back. The two public
 * functions differ in the element type and in the driver they hand over as a lambda, which
 * captures nf, start and outlen.
 */
#include "cuda/ops/conv_np.h"

#include <complex>
#include <stdexcept>
#include <type_traits>

#include "core/numpy_util.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/conv.h"

namespace orvane::cuda {

namespace {

template <class Arr>
Arr as_array(const py::object& o) {
  auto a = array_arg<Arr>(o, "conv: a and b");
  return a;
}

// E is the element (T or complex T); run(a, b, y, R, Rb, n, m) queues the
// driver.
template <class E, class Arr, class Run>
py::object conv_np_t(const char* fn, const py::object& a_o, const py::object& b_o, int64_t nf, int64_t start,
                     int64_t outlen, Run run) {
  Arr a = as_array<Arr>(a_o);
  Arr b = as_array<Arr>(b_o);
  if (a.ndim() != 2 || b.ndim() != 2) throw std::invalid_argument("expected 2-D (rows, samples) arrays");
  const int64_t R = a.shape(0), n = a.shape(1), Rb = b.shape(0), m = b.shape(1);
  // A single row of b serves all rows of a: with 8 rows in a, b may have 8 or 1, but not 2.
  if (Rb != R && Rb != 1) throw std::invalid_argument("conv: b rows must be 1 or match a");
  // Comes before the products of these sizes are used for needs and buffers.
  conv_check_sizes(R, Rb, n, m, nf, start, outlen);
  // With no rows or no kept samples there is nothing to compute, so no need is gathered and no
  // buffer made.
  if (R == 0 || outlen == 0) return cpu::pooled_array<E>({R, outlen});
  RunNeed need(fn);
  need.result("result (rows, outlen) =", {R, outlen}, sizeof(E));
  need.device.add("a (rows, n) =", {R, n}, sizeof(E)).add("b (rows_b, m) =", {Rb, m}, sizeof(E));
  // E is either a plain float type or std::complex, so not being floating point means complex.
  constexpr bool cplx = !std::is_floating_point<E>::value;
  // Complex rows transform back into their padded rows.
  conv_add_slice_need(need.host, need.device, R, Rb, nf, sizeof(E), cplx, !cplx, 0);
  need.check();
  py::array_t<E> y = cpu::pooled_array<E>({R, outlen});
  DBuf da = upload(a.data(), static_cast<size_t>(R * n));
  DBuf db = upload(b.data(), static_cast<size_t>(Rb * m));
  const size_t out_bytes = static_cast<size_t>(R * outlen) * sizeof(E);
  DBuf dy(out_bytes);
  run(da.p, db.p, dy.p, R, Rb, n, m);
  // This copy blocks until the host array is filled; the device buffers are released only
  // afterwards, when they go out of scope.
  ORVANE_CHECK(cuMemcpyDtoH(y.mutable_data(), dy.p, out_bytes));
  return std::move(y);
}

}  // namespace

py::object conv_np(const py::object& a, const py::object& b, int64_t nf, int64_t start, int64_t outlen) {
  // The argument's value is unused; its type alone picks T, so run(double{}) instantiates the
  // double driver.
  auto run = [&](auto tag) {
    using T = decltype(tag);
    return conv_np_t<T, cpu::RealArrayT<T>>("conv_run", a, b, nf, start, outlen,
                                            [&](CUdeviceptr ap, CUdeviceptr bp, CUdeviceptr yp, int64_t R,
                                                int64_t Rb, int64_t n, int64_t m) {
                                              conv_raw_t<T>(ap, bp, yp, R, Rb, n, m, nf, start, outlen, false, 0, 0);
                                            });
  };
  // The first operand alone sets the precision, and b is converted to match it.
  return cpu::wants_double(a) ? run(double{}) : run(float{});
}

py::object conv_cplx_np(const py::object& a, const py::object& b, int64_t nf, int64_t start, int64_t outlen) {
  auto run = [&](auto tag) {
    using T = decltype(tag);
    // T is the real part's type: elements take 16 bytes for double and 8 for float, and both
    // operands are converted to complex.
    return conv_np_t<std::complex<T>, cpu::CplxArrayT<T>>(
        "conv_cplx_run", a, b, nf, start, outlen,
        [&](CUdeviceptr ap, CUdeviceptr bp, CUdeviceptr yp, int64_t R, int64_t Rb, int64_t n, int64_t m) {
          conv_cplx_raw_t<T>(ap, bp, yp, R, Rb, n, m, nf, start, outlen, 0, 0);
        });
  };
  return cpu::wants_double(a) ? run(double{}) : run(float{});
}

}  // namespace orvane::cuda
