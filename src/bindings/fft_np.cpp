// The engine's batched transforms on 2-D numpy arrays, one signal per row:
// the bodies of cpu_fft, cpu_rfft and cpu_irfft, shared by the CPU and GPU
// modules (which name them in their messages through `prefix`).
#include "bindings/fft_np.h"

#include <climits>
#include <complex>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/numpy_util.h"
#include "cpu/fft/fft.h"

namespace orvane::cpu {
namespace {

// The double path is taken only for numpy's own builtin dtype object.
template <typename T>
bool is_builtin_dtype(const py::array& a) {
  return a.dtype().ptr() == py::dtype::of<T>().ptr();
}

int checked_width(int64_t w, const std::string& msg) {
  if (w > INT_MAX) throw std::invalid_argument(msg);
  return static_cast<int>(w);
}

// `out` as a C-contiguous array of complex T under numpy's safe-casting rule;
// numpy's own error propagates when it refuses.
template <typename T>
py::array out_array(const py::object& out) {
  auto& api = py::detail::npy_api::get();
  PyObject* r = api.PyArray_FromAny_(out.ptr(), py::dtype::of<std::complex<T>>().release().ptr(),
                                     0, 0,
                                     py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                                         py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_,
                                     nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::array>(r);
}

bool overlaps(const void* a, size_t na, const void* b, size_t nb) {
  const char* pa = static_cast<const char*>(a);
  const char* pb = static_cast<const char*>(b);
  return pa < pb + nb && pb < pa + na;
}

template <typename T>
py::object cpu_fft_t(const py::array& x_in, bool inverse, const py::object& out,
                     const std::string& op) {
  using C = std::complex<T>;
  auto x = CplxArrayT<T>::ensure(x_in);
  if (!x || x.ndim() != 2) throw std::invalid_argument(op + ": x must be [B, N] complex");
  const int64_t B = x.shape(0);
  const int N = checked_width(x.shape(1), op + ": N must be below 2**31");
  py::array target;
  if (out.is_none()) {
    target = pooled_array<C>({B, static_cast<int64_t>(N)});
  } else {
    target = out_array<T>(out);
    // A copy made only to fix the layout would take the transform while the
    // caller's array stays untouched: refuse it.  (A copy for another dtype
    // is the documented safe-cast rule and is returned.)
    if (target.ptr() != out.ptr() && py::isinstance<py::array>(out) &&
        !(py::reinterpret_borrow<py::array>(out).flags() & py::array::c_style))
      throw std::invalid_argument(op + ": out must be C-contiguous");
    if (target.size() != B * static_cast<int64_t>(N))
      throw std::invalid_argument(op + ": out must hold B * N complex values");
  }
  C* y = static_cast<C*>(target.mutable_data());  // raises on a read-only array
  if (B == 0) return std::move(target);  // nothing to transform: no plan is built
  const C* xp = x.data();
  const size_t bytes = static_cast<size_t>(B) * N * sizeof(C);
  // The engine transforms in place or between disjoint buffers only.
  CplxArrayT<T> xcopy;
  if (xp != y && overlaps(xp, bytes, y, bytes)) {
    xcopy = CplxArrayT<T>::ensure(x.attr("copy")());
    xp = xcopy.data();
  }
  {
    py::gil_scoped_release nogil;
    cpu_engine::fft_c2c<T>(xp, y, B, N, inverse);
  }
  return std::move(target);
}

template <typename T>
py::object cpu_rfft_t(const py::array& x_in, const std::string& op) {
  auto x = RealArrayT<T>::ensure(x_in);
  if (!x || x.ndim() != 2) throw std::invalid_argument(op + ": x must be [B, n] real");
  const int64_t B = x.shape(0);
  const int n = checked_width(x.shape(1), op + ": n must be below 2**31");
  if (n < 1) throw std::invalid_argument(op + ": n must be at least 1");
  const int bins = n / 2 + 1;
  auto y = pooled_array<std::complex<T>>({B, static_cast<int64_t>(bins)});
  std::complex<T>* yp = y.mutable_data();
  if (B == 0) return std::move(y);
  {
    py::gil_scoped_release nogil;
    cpu_engine::rfft<T>(x.data(), yp, B, n);
  }
  return std::move(y);
}

template <typename T>
py::object cpu_irfft_t(const py::array& X_in, int n, const std::string& op) {
  auto X = CplxArrayT<T>::ensure(X_in);
  if (!X || X.ndim() != 2 || X.shape(1) != static_cast<int64_t>(n / 2 + 1))
    throw std::invalid_argument(op + ": X must be [B, n // 2 + 1] complex");
  const int64_t B = X.shape(0);
  auto y = pooled_array<T>({B, static_cast<int64_t>(n)});
  T* yp = y.mutable_data();
  if (B == 0) return std::move(y);
  {
    py::gil_scoped_release nogil;
    cpu_engine::irfft<T>(X.data(), yp, B, n);
  }
  return std::move(y);
}

}  // namespace

py::object fft_np(const py::array& x, bool inverse, const py::object& out, const char* prefix) {
  const std::string op = std::string(prefix) + "fft";
  if (is_builtin_dtype<std::complex<double>>(x)) return cpu_fft_t<double>(x, inverse, out, op);
  return cpu_fft_t<float>(x, inverse, out, op);
}

py::object rfft_np(const py::array& x, const char* prefix) {
  const std::string op = std::string(prefix) + "rfft";
  if (is_builtin_dtype<double>(x)) return cpu_rfft_t<double>(x, op);
  return cpu_rfft_t<float>(x, op);
}

py::object irfft_np(const py::array& X, int n, const char* prefix) {
  const std::string op = std::string(prefix) + "irfft";
  if (is_builtin_dtype<std::complex<double>>(X)) return cpu_irfft_t<double>(X, n, op);
  return cpu_irfft_t<float>(X, n, op);
}

}  // namespace orvane::cpu
