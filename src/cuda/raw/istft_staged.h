// The staged inverse STFT: the strided spectrogram into contiguous rows
// ("orvane_zpack" folded to half length for even n_fft, "orvane_zgather" for
// odd n_fft), one batched inverse FFT, the window ("orvane_wscale") and the
// deterministic normalisation.  Every stage slices its rows to the grid.
#pragma once
#include <cuda.h>

#include <cstdint>

#include "codegen/spec.h"

namespace orvane::cuda {

// Spectrogram element (b, k, t) at zp[b sb + k sk + t st] (complex of io:
// F16 pairs, else T); output rows of istft_row_len(...) samples of io at yp.
// s gives n_fft, hop, win_kind and the dtypes; dwin is the window in T.
template <class T>
void istft_factor_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                        const codegen::Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id,
                        uintptr_t stream, codegen::Dtype io);
template <class T>
void istft_odd_factor_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                            const codegen::Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id,
                            uintptr_t stream, codegen::Dtype io);

// The member for n_fft's parity.
template <class T>
void istft_staged_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nf, long long sb, long long sk, long long st,
                        const codegen::Spec& s, bool center, int64_t length, CUdeviceptr dwin, int dev_id,
                        uintptr_t stream, codegen::Dtype io);

}  // namespace orvane::cuda
