// Gradient of the inverse STFT on device pointers: from the output-signal
// gradient to the gradient of every frame's half spectrum.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>

namespace orvane::cuda {

namespace py = pybind11;

template <class T>
void istft_adjoint_raw_t(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center, int nf,
                         const py::object& wobj, bool half_io, int dev_id, uintptr_t stream);

void istft_adjoint_raw(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center, int nf,
                       const py::object& w, int prec, int dev_id, uintptr_t stream);

}  // namespace orvane::cuda
