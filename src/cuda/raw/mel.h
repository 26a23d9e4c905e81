// The mel spectrogram on device pointers: the fused kernel "orvane_mel", or
// the staged route (frames, FFT, per-bin magnitudes or powers, reduction)
// when the frame does not fit one block, on the caller's device and stream.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "codegen/spec.h"
#include "core/numpy_util.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"

namespace orvane::cuda {

namespace py = pybind11;

// Python-facing entry: fb converted to C-contiguous float64; prec 2 runs in
// double, 0 in float with binary16 signal and output, any other in float.
void mel_raw(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, const py::object& fb, int n_fft, int hop, bool center,
             double power, const std::string& output, double eps, const py::object& w, int prec, int dev_id,
             uintptr_t stream);

template <class T>
void mel_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, const cpu::RealArrayT<double>& fb, int n_fft,
               int hop, bool center, double power, const std::string& output, double eps, const py::object& wobj,
               bool half_io, int dev_id, uintptr_t stream);

// The route mel_raw_t takes for rows of len samples in nf frames, computed
// in own (F32 or F64) with binary16 signal and output when half_io, on a
// device of opt-in shared memory cap.
MelRoute mel_raw_route(codegen::Dtype own, bool half_io, int n_fft, int hop, int pad, int len, int nf,
                       codegen::OutMode mode, double eps, int n_mels, double power, int cap);

// What mel_raw_t on `route` allocates, counted into `need` before it
// allocates: the window and filter-bank tables and the fused kernel's
// twiddles, or the staged route's scratch and tables.
template <class T>
void mel_raw_add_need(RunNeed& need, const MelRoute& route, const cpu::RealArrayT<double>& fb,
                      const py::object& wobj, bool half_io, int64_t B, int nf, int dev_id);

// The output mode of a mel request: Power or DB; every other text is
// refused with "mel: output must be 'power' or 'db'".
codegen::OutMode mel_output_mode(const std::string& output);
// The one per-bin rule of every mel route: 1 (magnitudes) when power is
// exactly 1.0, else 2 (squared magnitudes).
int mel_bin_power(double power);

}  // namespace orvane::cuda
