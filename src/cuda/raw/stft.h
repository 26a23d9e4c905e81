// The STFT on device pointers: resolves a plan, then launches the fused
// kernel "orvane_stft" or hands the work to the staged route (frames, FFT,
// output mode) on the caller's device and stream, asynchronously.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "codegen/spec.h"
#include "cuda/ops/run_need.h"

namespace orvane::cuda {

namespace py = pybind11;

// Python-facing entry: prec 2 runs in double, 0 in float with binary16 input
// and output, any other value in float.  Checks the pointers and sizes first.
void stft_raw(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_fft, int hop, bool center,
              const std::string& output, double eps, const py::object& w, int prec, int dev_id, uintptr_t stream);

template <class T>
void stft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int n_fft, int hop, bool center,
                const std::string& output, double eps, const py::object& wobj, bool half_io, int dev_id,
                uintptr_t stream);

// What stft_raw_t on the route `s` allocates (window tables and twiddles,
// or the staged route's scratch and tables), counted into `need` before it
// allocates.
template <class T>
void stft_raw_add_need(RunNeed& need, const codegen::Spec& s, const py::object& wobj, int64_t B, int nf,
                       int dev_id);

// Launch of the fused kernel of the resolved plan `s` under route `key`:
// grid (grid_x, B), block tpf * fpb, the plan's shared memory; arguments
// (x, out, tw, win, nf, L).  B above 65535 is refused by the launch.
void stft_fused_launch(const codegen::Spec& s, const std::string& key, CUdevice dev, uintptr_t xp, uintptr_t outp,
                       CUdeviceptr tw, CUdeviceptr win, int nf, int L, int64_t B, CUstream stream);

// Bytes of one output element: complex pairs for Complex, else one value.
size_t stft_out_elem(codegen::OutMode m, codegen::Dtype out);

}  // namespace orvane::cuda
