/*
 * Chooses, from the transform sizes and the shared-memory limit, whether a frame-based operation
 * runs as one fused kernel or on the staged route. A power-of-two n_fft is planned by
 * codegen::plan and any other by plan_mixed. The plan's core, its shared bytes against cap and the
 * Bluestein gate then decide the route.
 */
#include "cuda/raw/frame_routes.h"

#include "codegen/ops/istft.h"
#include "codegen/ops/mel.h"
#include "codegen/radix.h"
#include "cuda/raw/bluestein_plan.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::is_pow2;
using codegen::OutMode;
using codegen::Spec;

// The gate sees the length that is transformed, which is n_fft/2 for even n_fft: 1000 tests 500,
// while 1001 tests 1001 itself.
bool stft_bluestein_reroute(int n_fft) { return bluestein_gpu_gate(n_fft % 2 ? n_fft : n_fft / 2); }

Spec stft_route_plan(Dtype cd, Dtype io, int n_fft, int hop, int pad, int len, int nf, OutMode mode, double eps,
                     int cap, bool reroute_bluestein) {
  Spec s = is_pow2(n_fft) ? codegen::plan(cd, n_fft, hop, pad, len, nf, 0, 0, mode, eps, 0, 0, cd, cap)
                          : codegen::plan_mixed(cd, n_fft, hop, pad, len, nf, mode, eps, cd, cap);
  s.in_dtype = io;
  s.out_dtype = io;
  if (reroute_bluestein && s.core == Core::Mixed && stft_bluestein_reroute(n_fft)) s.core = Core::FourStep;
  return s;
}

MelRoute mel_route(Dtype cd, Dtype io, int n_fft, int hop, int pad, int len, int nf, OutMode mode, double eps,
                   int n_mels, int mel_pow, int cap, bool reroute_bluestein) {
  const bool pow2 = is_pow2(n_fft);
  MelRoute r;
  r.compute = cd;
  Spec& s = r.s;
  // Mixed plans never turn four-step here: a frame that does not fit goes
  // to the staged route below, which transforms all frames at once.
  s = pow2 ? codegen::plan(cd, n_fft, hop, pad, len, nf, 0, 0, mode, eps, 0, 0, cd, cap)
           : codegen::plan_mixed(cd, n_fft, hop, pad, len, nf, mode, eps, cd, 0);
  s.n_mels = n_mels;
  s.mel_pow = mel_pow;
  s.in_dtype = s.out_dtype = io;
  // Dropping frames per block shrinks the shared memory until the plan fits cap or one frame is
  // left. The bytes are taken after the loop, so they describe the final fpb; if one frame is
  // still too large, the staged test catches it.
  if (pow2)
    while (s.fpb > 1 && codegen::mel_shared_bytes(s) > cap) --s.fpb;
  r.shared = codegen::mel_shared_bytes(s);
  r.staged = s.core == Core::FourStep || cap < r.shared;
  if (reroute_bluestein && s.core == Core::Mixed && stft_bluestein_reroute(n_fft)) {
    s.core = Core::FourStep;
    r.staged = true;
  }
  return r;
}

bool istft_takes_staged(int n_fft, Dtype dt, int cap, bool reroute_bluestein) {
  return cap < codegen::istft_frames_shared_bytes(n_fft, dt) ||
         (reroute_bluestein && bluestein_gpu_gate(codegen::istft_fft_len(n_fft)));
}

}  // namespace orvane::cuda
