// The staged mel spectrogram: frames ("orvane_frames"), one batched FFT of
// all frames, per-bin magnitudes or powers ("orvane_rsplit" after a
// half-length complex FFT for even n_fft, "orvane_smode" after a real FFT for
// odd n_fft) and the filter-bank reduction ("orvane_melred").  Computes in T.
#pragma once
#include <cuda.h>

#include <cstdint>

#include "codegen/spec.h"

namespace orvane::cuda {

// Signal of B rows of L samples of io (F16, or T) at xp; output B * nf rows
// of n_mels values of io at mp.  Reads n_fft, hop, pad, out_mode and eps of
// s; power picks magnitudes (1.0) or powers; dwin is the window in T and
// dlo, doff, dw the compressed rows of a bank with weights of T.
template <class T>
void mel_factor_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                      double power, int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw,
                      int dev_id, uintptr_t stream, codegen::Dtype io);
template <class T>
void mel_odd_factor_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                          double power, int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff,
                          CUdeviceptr dw, int dev_id, uintptr_t stream, codegen::Dtype io);

// The member for n_fft's parity.
template <class T>
void mel_staged_raw_t(uintptr_t xp, uintptr_t mp, int64_t B, int64_t L, int nf, const codegen::Spec& s, double power,
                      int n_mels, CUdeviceptr dwin, CUdeviceptr dlo, CUdeviceptr doff, CUdeviceptr dw, int dev_id,
                      uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
