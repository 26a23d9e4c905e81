// Spec: the plan of one STFT-family kernel (geometry, precisions, output
// mode, launch shape, FFT core, twiddle source), and the two planners that
// fill it for power-of-two and for all other frame lengths.
#pragma once
#include <cstdint>
#include <vector>

#include "codegen/types.h"

namespace orvane {
namespace codegen {

struct Spec {
  Dtype dtype = Dtype::F32;
  int n_fft = 0;
  int hop = 0;
  int pad = 0;
  int sig_len = 0;
  int n_frames = 0;
  int ept = 8;
  int tpf = 0;
  int fpb = 1;
  int n_mels = 0;
  int mel_pow = 2;
  OutMode out_mode = OutMode::Complex;
  double eps = 0.0;
  bool use_lut = false;
  bool lut_global = false;
  Core core = Core::CooleyTukey;
  int n1 = 0, n2 = 0;
  Dtype in_dtype = Dtype::F32;
  Dtype out_dtype = Dtype::F32;
  // Odd n_fft on the mixed-radix core: no half-length packing of a frame
  // exists, so each frame is transformed on its own over all n_fft points
  // (split into its decimated subsequences where the length allows).
  bool odd_frames = false;
  int win_kind = 0;
  bool deterministic = false;

  int N() const { return n_fft / 2; }
  int log2N() const { return ilog2(N()); }
  int nb() const { return n_fft / 2 + 1; }
  int fft_len() const { return odd_frames ? n_fft : n_fft / 2; }
  int twn() const { return N() + n_fft / 4; }
  int twn_shared() const { return use_lut && !lut_global ? twn() : 0; }
  int block() const;
  int padded_frame() const;
  int padded_frame_mixed() const;
  int rader_extra() const;
  // Dynamic shared memory in bytes (formed in 64 bits; a size beyond
  // INT32_MAX, which no device offers, reads as INT32_MAX).
  int shared_bytes() const;
  std::int64_t shared_bytes64() const;
  int grid_x() const;
  // Pass widths in bits of the Cooley-Tukey core.
  std::vector<int> passes() const;
};

// Largest frame length the planners accept (exclusive).
constexpr int kMaxNfft = 1 << 26;

// The value as an int, or std::invalid_argument naming `what` when it does
// not fit 32 bits: for sizes narrowed before planning or launching.
int checked_int(std::int64_t v, const char* what);

// Plan of a power-of-two n_fft. Overrides below 1 let the planner choose;
// core_override: 0 automatic, 1 Cooley-Tukey, 2 warp, 3 EPT16; smem_cap
// below 1 means 98304 bytes. n_fft outside [1, 2^26) or hop < 1:
// std::invalid_argument.
Spec plan(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, int ept_override,
          int fpb_override, OutMode out_mode, double eps, int tpf_override, int core_override,
          Dtype out_dtype, int smem_cap);

// Plan of any other n_fft (core Mixed, or FourStep when a positive smem_cap
// is exceeded). Same refusals as plan.
Spec plan_mixed(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode out_mode,
                double eps, Dtype out_dtype, int smem_cap);

}  // namespace codegen
}  // namespace orvane
