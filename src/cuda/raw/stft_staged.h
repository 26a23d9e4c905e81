// The staged STFT: frames into a scratch buffer ("orvane_frames"), one
// batched FFT over all frames, then the bins in the output mode
// ("orvane_rsplit" after a half-length complex FFT for even n_fft,
// "orvane_smode" after a real FFT for odd n_fft).  Always computes in T.
#pragma once
#include <cuda.h>

#include <cstdint>

#include "codegen/spec.h"

namespace orvane::cuda {

// Signal of B rows of L samples of in_io (F16, or T for any other value) at
// xp; output of B * nf rows of n_fft/2 + 1 bins of out_io at outp, in the
// plan's output mode.  Reads n_fft, hop, pad, out_mode, eps and odd_frames
// (odd member) of s; dwin is the window table in T.
template <class T>
void stft_staged_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                   CUdeviceptr dwin, int dev_id, uintptr_t stream, codegen::Dtype in_io, codegen::Dtype out_io);

// Frames of every signal row (B rows of L samples of in_io, already F16 or
// T) into `frames` (B * nf rows of n_fft values of T), windowed by dwin;
// batch rows on grid y in slices.  Shared by the staged STFT and mel.
template <class T>
void launch_stft_frames(uintptr_t xp, CUdeviceptr frames, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                        CUdeviceptr dwin, codegen::Dtype in_io, CUdevice dev, CUstream st);

// The members by frame length.
template <class T>
void stft_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                       CUdeviceptr dwin, int dev_id, uintptr_t stream, codegen::Dtype in_io, codegen::Dtype out_io);
template <class T>
void stft_odd_factor_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                           CUdeviceptr dwin, int dev_id, uintptr_t stream, codegen::Dtype in_io,
                           codegen::Dtype out_io);

}  // namespace orvane::cuda
