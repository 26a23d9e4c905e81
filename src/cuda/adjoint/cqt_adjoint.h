// Gradients of the constant-Q transform and of chroma on device pointers:
// the pyramid and each octave's spectra are recomputed, then the levels are
// walked from the coarsest to the input rate, each taking the transposed
// decimation of the coarser level plus its own octave's gradient (output
// mode, transposed basis, boxcar STFT adjoint, un-padding).  At most one
// octave per level.  Queued on the caller's stream.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/raw/cqt.h"

namespace orvane::cuda {

namespace py = pybind11;

// gp: B x n_bins x nf gradients (complex pairs in mode "complex"); gxp: B
// rows of L values, overwritten.
template <typename T>
void cqt_adjoint_raw_t(uintptr_t xp, uintptr_t gp, uintptr_t gxp, int64_t B, int64_t L, int n_levels,
                       const std::vector<CqtOctave>& octs, CUdeviceptr taps, int n_bins, int64_t nf,
                       const std::string& output, double eps, int dev_id, uintptr_t stream);

// gp: B x n_chroma x nf gradients; the frame's normalising peak is held
// constant.
template <typename T>
void chroma_adjoint_raw_t(uintptr_t xp, uintptr_t gp, uintptr_t gxp, int64_t B, int64_t L, int n_levels,
                          const std::vector<CqtOctave>& octs, CUdeviceptr taps, CUdeviceptr cls, int n_bins,
                          int n_chroma, int64_t nf, int dev_id, uintptr_t stream);

// Python entries: prec 0 refused, 2 double, any other value float; the plan
// is checked as the host engine's gradient checks it, then the pointers.
void cqt_adjoint_raw(uintptr_t x_ptr, uintptr_t g_ptr, uintptr_t gx_ptr, int64_t B, int64_t L, int n_levels,
                     const py::list& octaves, const py::object& taps, const std::string& plan_key, int n_bins,
                     int64_t frames, const std::string& output, double eps, int prec, int dev_id, uintptr_t stream);
void chroma_adjoint_raw(uintptr_t x_ptr, uintptr_t g_ptr, uintptr_t gx_ptr, int64_t B, int64_t L, int n_levels,
                        const py::list& octaves, const py::object& taps, const py::object& classes,
                        const std::string& plan_key, int n_bins, int n_chroma, int64_t frames, int prec, int dev_id,
                        uintptr_t stream);

}  // namespace orvane::cuda
