// Fused or staged, for the frame-based operations (STFT, mel spectrogram,
// inverse STFT): the fused kernel where its shared memory fits the device's
// opt-in limit `cap`, the staged route of row kernels around batched FFTs
// otherwise.  The raw drivers also send frame transforms the GPU computes by
// Bluestein to the staged route (reroute_bluestein); the numpy-level runs
// keep the fused kernel wherever it fits.  Pure functions of the sizes, so
// the planner check walks exactly what the drivers and runs choose.
#pragma once
#include <cstdint>

#include "codegen/spec.h"

namespace orvane::cuda {

// Whether a Mixed plan of n_fft has a frame transform (n_fft odd, n_fft/2
// even) with a prime factor above 6 log2(2g): the Bluestein gate.
bool stft_bluestein_reroute(int n_fft);

// The STFT plan, computed in cd, read and written in io; core FourStep is
// the staged route.
codegen::Spec stft_route_plan(codegen::Dtype cd, codegen::Dtype io, int n_fft, int hop, int pad, int len, int nf,
                              codegen::OutMode mode, double eps, int cap, bool reroute_bluestein);

// The mel plan (frames per block lowered until they fit), the shared bytes
// of its fused kernel and whether it takes the staged route: even one frame
// does not fit, or the plan is four-step, or a rerouted Mixed transform
// (core set to FourStep).
struct MelRoute {
  codegen::Spec s;
  int64_t shared = 0;
  bool staged = false;
  codegen::Dtype compute{};  // the type the route computes in
};
MelRoute mel_route(codegen::Dtype cd, codegen::Dtype io, int n_fft, int hop, int pad, int len, int nf,
                   codegen::OutMode mode, double eps, int n_mels, int mel_pow, int cap, bool reroute_bluestein);

// Whether the inverse STFT of n_fft computed in dt takes the staged route.
bool istft_takes_staged(int n_fft, codegen::Dtype dt, int cap, bool reroute_bluestein);

}  // namespace orvane::cuda
