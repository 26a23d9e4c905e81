// Bodies of the host FFT functions on numpy arrays, shared by the modules
// that offer them.  `prefix` starts the operation name in messages ("" gives
// "fft: ...", "cpu_" gives "cpu_fft: ...").
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace orvane::cpu {

// [B, N] complex -> [B, N] complex, inverse scaled by 1/N; writes into `out`
// when given (converted under numpy's safe-casting rule).
pybind11::object fft_np(const pybind11::array& x, bool inverse, const pybind11::object& out,
                        const char* prefix);
// [B, n] real -> [B, n/2+1] complex, unscaled.
pybind11::object rfft_np(const pybind11::array& x, const char* prefix);
// [B, n/2+1] complex -> [B, n] real, scaled by 1/n.
pybind11::object irfft_np(const pybind11::array& X, int n, const char* prefix);

}  // namespace orvane::cpu
