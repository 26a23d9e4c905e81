// The staged STFT-family gradients, for frame lengths whose transform does
// not fit one block (or that go to Bluestein): element-wise row kernels
// around one batched FFT of all frames.  Every row kernel covers any row
// count in grid slices of at most 65535 rows; sums of overlapping frames are
// always taken in the reproducible frame order.
#pragma once
#include <cuda.h>

#include <cstddef>
#include <cstdint>

#include "codegen/spec.h"
#include "cuda/ops/run_need.h"

namespace orvane::cuda {

// The buffers of one staged gradient call, counted together before the
// first is allocated: add() counts rows x per_row values of es bytes on the
// device and returns the bytes the caller then allocates.  check_current()
// refuses with MemoryError what this process or the current device cannot
// hold now.
class ScratchPlan : public RunNeed {
 public:
  explicit ScratchPlan(const char* op) : RunNeed(op), op_(op) {}
  size_t add(const char* what, int64_t rows, int64_t per_row, size_t es);
  // A step of the call (RunNeed::step) that counts its buffers with add().
  ScratchPlan step() const {
    ScratchPlan s(*this);
    static_cast<RunNeed&>(s) = RunNeed::step();
    return s;
  }

  const char* op_;
};

// The tail's buffers for rows of n points (the inverse real transform's
// output and the windowed frames) and the transform's own work, added to p.
struct TailBufs {
  size_t spectra = 0, frames = 0;
};
TailBufs stft_adjoint_tail_plan(ScratchPlan& p, int64_t rows, int n, bool dbl, int dev_id);

// stft_adjoint_factor_raw_t's buffers, counted into p: the packed rows held
// throughout, then as steps the forward run of the real output modes (its
// spectra and scratch) and the tail.  Returns the packed rows' bytes.
size_t stft_adjoint_factor_add_need(ScratchPlan& p, int64_t B, int nf, const codegen::Spec& s,
                                    codegen::OutMode mode, int dev_id);

// istft_adjoint_factor_raw_t's buffers and its real FFT's work and tables.
struct IstftAdjointBufs {
  size_t gpad = 0, frames = 0, spectra = 0;
};
IstftAdjointBufs istft_adjoint_factor_add_need(ScratchPlan& p, int64_t B, int n_fft, int hop, int nf, bool dbl,
                                               int dev_id);

// The gradient gp (complex for OutMode::Complex, else real, strides in
// elements) to B rows of L signal samples at gxp.  xp is the forward input
// (B rows of L values of T) for the real output modes, 0 for Complex.
// Reads n_fft, hop and dtype of s; dwin is the window table in T.
template <class T>
void stft_adjoint_factor_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nf, long long sb,
                               long long sk, long long st, const codegen::Spec& s, bool center, int64_t L,
                               codegen::OutMode mode, double eps, CUdeviceptr dwin, int dev_id, uintptr_t stream);

// Packed rows (B*nf rows of the n_fft/2 + 1 bins of each frame's spectrum
// gradient) to the signal gradient: inverse real FFT into a separate buffer,
// the windowed frame gradient, deterministic crop.
template <class T>
void stft_adjoint_tail_raw_t(uintptr_t packed, uintptr_t gxp, int64_t B, int64_t L, int nf, const codegen::Spec& s,
                             bool center, CUdeviceptr dwin, int dev_id, uintptr_t stream);

// The inverse-STFT gradient: envelope-divided padded gradient, frame gather,
// batched real FFT, edge-weighted store into B*nf rows of n_fft/2 + 1 bins.
template <class T>
void istft_adjoint_factor_raw_t(uintptr_t gyp, uintptr_t gzp, int64_t B, int64_t L, int n_fft, int hop, bool center,
                                int nf, const codegen::Spec& s, CUdeviceptr dwin, int dev_id, uintptr_t stream);

// Launches a row kernel whose last argument is row0 over `rows` rows in
// slices of at most 65535 rows, grid x = ceil(count / 256).
void adjoint_row_launch(CUfunction fn, int64_t count, int64_t rows, void** args, long long* row0, const char* name,
                        CUstream stream);

}  // namespace orvane::cuda
