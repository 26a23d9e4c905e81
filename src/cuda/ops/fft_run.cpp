#include "cuda/ops/fft_run.h"

#include <climits>
#include <complex>
#include <stdexcept>

#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/raw/fft_raw.h"

namespace py = pybind11;

namespace orvane::cuda {

namespace {

template <typename T>
py::object fft_np_t(const py::array& x, bool inverse) {
  using C = std::complex<T>;
  auto a = py::array_t<C, py::array::c_style | py::array::forcecast>::ensure(x);
  if (!a) PyErr_Clear();
  if (!a || a.ndim() != 2) throw std::invalid_argument("fft: x must be [B, N] complex");
  const int64_t B = a.shape(0);
  const int64_t n = a.shape(1);
  if (n > INT32_MAX) throw std::invalid_argument("fft: n exceeds 2147483647");
  py::array_t<C> out({B, n});
  if (B == 0 || n == 0) return std::move(out);
  ensure_context(0);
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
  if (x.dtype().ptr() == py::dtype::of<std::complex<double>>().ptr()) return fft_np_t<double>(x, inverse);
  return fft_np_t<float>(x, inverse);
}

}  // namespace orvane::cuda
