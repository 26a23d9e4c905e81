#include "cuda/raw/stft_staged.h"

#include <stdexcept>

namespace orvane::cuda {

using codegen::Dtype;
using codegen::Spec;

template <class T>
void stft_factor_raw_t(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int, uintptr_t, Dtype,
                       Dtype) {
  throw std::runtime_error("stft: the staged route needs the batched FFT drivers, which this build lacks");
}

template <class T>
void stft_odd_factor_raw_t(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int, uintptr_t,
                           Dtype, Dtype) {
  throw std::runtime_error("stft: the staged route needs the batched FFT drivers, which this build lacks");
}

template <class T>
void stft_staged_t(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, int nf, const Spec& s, CUdeviceptr dwin,
                   int dev_id, uintptr_t stream, Dtype in_io, Dtype out_io) {
  if (s.two_for_one)
    stft_odd_factor_raw_t<T>(xp, outp, B, L, nf, s, dwin, dev_id, stream, in_io, out_io);
  else
    stft_factor_raw_t<T>(xp, outp, B, L, nf, s, dwin, dev_id, stream, in_io, out_io);
}

#define ORVANE_STAGED_INSTANTIATE(T)                                                                              \
  template void stft_staged_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int,      \
                                 uintptr_t, Dtype, Dtype);                                                        \
  template void stft_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr, int,  \
                                     uintptr_t, Dtype, Dtype);                                                    \
  template void stft_odd_factor_raw_t<T>(uintptr_t, uintptr_t, int64_t, int64_t, int, const Spec&, CUdeviceptr,   \
                                         int, uintptr_t, Dtype, Dtype);
ORVANE_STAGED_INSTANTIATE(float)
ORVANE_STAGED_INSTANTIATE(double)
#undef ORVANE_STAGED_INSTANTIATE

}  // namespace orvane::cuda
