/*
 * Transforms each row of a 2-D numpy array on the device and returns a new array of the same
 * shape. The entry point picks the precision; the template converts the input, counts memory,
 * uploads, transforms into a second buffer and downloads.
 */
#include "cuda/ops/fft_run.h"

#include <climits>
#include <complex>
#include <stdexcept>

#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/fft_work.h"

namespace py = pybind11;

namespace orvane::cuda {

namespace {

template <typename T>
py::object fft_np_t(const py::array& x, bool inverse) {
  using C = std::complex<T>;
  // The conversion may need a full copy of x, so its size is checked before numpy is asked for it.
  check_conversion_need(x, "fft_run: x", sizeof(C));
  auto a = py::array_t<C, py::array::c_style | py::array::forcecast>::ensure(x);
  if (!a) PyErr_Clear();
  if (!a || a.ndim() != 2) throw std::invalid_argument("fft: x must be [B, N] complex");
  const int64_t B = a.shape(0);
  const int64_t n = a.shape(1);
  if (n > INT32_MAX) throw std::invalid_argument("fft: n exceeds 2147483647");
  if (B == 0 || n == 0) return py::array_t<C>({B, n});
  RunNeed need("fft_run");
  need.result("result (B, N) =", {B, n}, sizeof(C)).device.add("input (B, N) =", {B, n}, sizeof(C));
  fft_add_work_need(need.host, need.device, B, static_cast<int>(n), sizeof(T) == 8, inverse, 0);
  need.check();
  py::array_t<C> out({B, n});
  const size_t bytes = static_cast<size_t>(B) * static_cast<size_t>(n) * sizeof(C);
  DBuf dx(bytes), dy(bytes);
  ORVANE_CHECK(cuMemcpyHtoD(dx.p, a.data(), bytes));
  fft_raw_t<T>(dx.p, dy.p, B, static_cast<int>(n), inverse, false, 0, 0);
  ORVANE_CHECK(cuStreamSynchronize(nullptr));
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dy.p, bytes));
  return std::move(out);
}

}  // namespace

py::object fft_np(const py::array& x, bool inverse) {
  // Descriptors are compared by address, so a real float64 array takes the float branch and comes
  // back as complex64.
  if (x.dtype().ptr() == py::dtype::of<std::complex<double>>().ptr()) return fft_np_t<double>(x, inverse);
  return fft_np_t<float>(x, inverse);
}

}  // namespace orvane::cuda
