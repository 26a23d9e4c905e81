// What the gradient drivers share: the half-precision refusal, the kernel
// plan they fill field by field, size arithmetic, pointer checks of strided
// gradients and the fused-route shared-memory test.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "codegen/spec.h"
#include "cuda/device_pool.h"
#include "cuda/ops/run_need.h"

namespace orvane::cuda {

namespace py = pybind11;

// std::invalid_argument for a half-precision request.
void adjoint_refuse_half(bool half_io);

// The kernel plan of a gradient kernel (dtype of T, window kind,
// deterministic writes).
codegen::Spec adjoint_spec(codegen::Dtype dt, int n_fft, int hop, int nf, const py::object& wobj, bool deterministic);

// a * b (* el) in 64 bits; "<what>: buffer size overflows" otherwise.
int64_t adjoint_mul(int64_t a, int64_t b, const char* what);

// n_fft >= 2, hop >= 1, nb = n_fft/2 + 1, nf >= 1.
void adjoint_check_frames(const char* what, int n_fft, int hop, int nb, int nf);

// The frames as above and a length that fits an int, is at least 1 and,
// when centred, exceeds the reflect padding (a single-fold reflection would
// read outside the row otherwise): the signal a forward STFT framed.
void adjoint_check_geometry(const char* what, int n_fft, int hop, int nb, int nf, int64_t L, bool center);

// Whether the fused per-frame kernel with `extra` complex entries behind the
// transform row fits the device and is not sent to Bluestein.
bool adjoint_fused_fits(CUdevice dev, int n_fft, codegen::Dtype dt, int extra);

// grid.y = B kernels: refused above the limit before anything is enqueued.
void adjoint_check_batch(int64_t B, const char* kernel);

// What the fused per-frame route allocates, counted into `need` before it
// allocates: the buffer below (s.hop and s.n_fft give its rows), the window
// table and the gradient twiddles.
template <class T>
void adjoint_add_fused_need(RunNeed& need, const codegen::Spec& s, int64_t B, int nf, const py::object& wobj);

// The raw padded-grid gradient of the per-frame kernels: one slot of n_fft
// values per frame (s.deterministic; every value is written) or B rows of
// out_len values zeroed on the stream for the atomic overlap-add.
template <class T>
DBuf adjoint_alloc_graw(const codegen::Spec& s, int64_t B, int nf, int64_t out_len, CUstream stream);

// "stft_adjoint_crop" over B rows of L samples (grid.y = B).
void adjoint_crop_launch(CUfunction fn, CUdeviceptr graw, uintptr_t gxp, int64_t L, int pad, int nf,
                         int64_t out_len, int64_t B, CUstream stream);

}  // namespace orvane::cuda
