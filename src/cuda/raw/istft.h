// The inverse STFT on device pointers: shape, hop and NOLA checks, then the
// fused route ("istft_frames" and "istft_normalize") or the staged route
// (pack or gather, batched inverse FFT, window, normalisation) on the
// caller's device and stream, asynchronously.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "codegen/spec.h"

namespace orvane::cuda {

namespace py = pybind11;

// Python-facing entry: prec 2 runs in double, 0 in float with binary16
// spectrum and output, any other value in float.  Checks the pointers
// against the extents the call touches.
void istft_raw(uintptr_t zp, uintptr_t yp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
               int n_fft, int hop, bool center, int64_t length, const py::object& w, int prec, int deterministic,
               int dev_id, uintptr_t stream);

template <class T>
void istft_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
                 int n_fft, int hop, bool center, int64_t length, const py::object& wobj, bool half_io,
                 int deterministic, int dev_id, uintptr_t stream);

// Length of the overlap-added padded signal, (nf - 1) hop + n_fft.
int64_t istft_full_len(int nf, int hop, int n_fft);
// Samples per output row of the raw drivers: `length` when it is at least
// 1 (rows past what the frames produce are zero), else full_len - 2 pad.
int64_t istft_row_len(int nf, int hop, int n_fft, bool center, int64_t length);

// "istft: hop must be in [1, n_fft]" and the NOLA refusal, from the window
// samples (any precision, summed in double).
template <class T>
void istft_check_nola(const std::vector<T>& w, int n_fft, int hop);
// The first of them alone, before the window is built.
void istft_check_hop(int n_fft, int hop);

// Launch of "istft_normalize" over B rows of L samples, in slices of at
// most 65535 rows.
void istft_normalize_launch(CUfunction fn, CUdeviceptr yraw, uintptr_t yp, CUdeviceptr win, int64_t L, int pad,
                            int nf, int64_t full_len, int64_t B, CUstream stream);

}  // namespace orvane::cuda
