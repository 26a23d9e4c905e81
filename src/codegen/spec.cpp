/*
 * Fills a Spec from the frame geometry and derives sizes from it. Both planners check their
 * arguments, start from base_spec, then choose core, threads and frames per block against a
 * shared-memory cap. plan settles the table location before the frame count and tries the
 * four-step split last, so a split replaces whichever core was picked earlier, except on the early
 * return for a granted EPT16 override. Size methods compute in 64 bits and saturate, so an
 * oversized plan reads as too large instead of wrapping to a small number.
 */
#include "codegen/spec.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

#include "codegen/fft/mixed_stages.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

using i64 = std::int64_t;

// Only the upper end is clamped, which suits the nonnegative sizes passed here.
int saturate(i64 v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }


void check_args(const char* who, int n_fft, int hop) {
  if (n_fft < 1)
    throw std::invalid_argument(std::string(who) + ": n_fft must be at least 1, got " + std::to_string(n_fft));
  if (n_fft >= kMaxNfft)
    throw std::invalid_argument(std::string(who) + ": n_fft must be below " + std::to_string(kMaxNfft) +
                                ", got " + std::to_string(n_fft));
  if (hop < 1)
    throw std::invalid_argument(std::string(who) + ": hop must be at least 1, got " + std::to_string(hop));
}

Spec base_spec(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode out_mode,
               double eps, Dtype out_dtype) {
  Spec s;
  s.dtype = dtype;
  s.n_fft = n_fft;
  s.hop = hop;
  s.pad = pad;
  s.sig_len = sig_len;
  s.n_frames = n_frames;
  s.out_mode = out_mode;
  s.eps = eps;
  s.out_dtype = out_dtype;
  // Input precision starts equal to the compute precision; a kernel reading another type must
  // change in_dtype after planning.
  s.in_dtype = dtype;
  return s;
}

// Largest f in [1, f0] whose blocks fit: table + f frames within cap bytes
// and tpf * f threads within 1024 (the planner's decrement loops, closed
// form, so a huge override cannot spin).
int fit_frames(i64 f0, i64 cb, i64 table, i64 frame, i64 cap, i64 tpf) {
  i64 f = f0;
  if (f > 1) {
    const i64 room = cap / cb - table;
    const i64 by_mem = room < frame ? 1 : room / frame;
    f = std::max<i64>(1, std::min(f, by_mem));
  }
  if (f > 1) f = std::max<i64>(1, std::min(f, tpf > 1024 ? 1 : 1024 / tpf));
  return static_cast<int>(std::max<i64>(1, f));
}

}  // namespace

int checked_int(std::int64_t v, const char* what) {
  if (v > INT_MAX || v < INT_MIN)
    throw std::invalid_argument(std::string(what) + " must fit in 32 bits (at most 2147483647), got " +
                                std::to_string(v));
  return static_cast<int>(v);
}

int Spec::block() const { return saturate(static_cast<i64>(fpb) * tpf); }

// Room for one row under the SHP padding plus one spare entry: N = 512 with shift 4 gives 512 + 32
// + 1 = 545.
int Spec::padded_frame() const {
  const int sh = bank_shift();
  return saturate(static_cast<i64>(N()) + (sh != 0 ? (N() >> sh) : 0) + 1);
}

// The shared layout of every mixed-radix kernel's transform row comes from
// one helper, so emitters and drivers agree on it under ORVANE_MIXPAD.
int Spec::padded_frame_mixed() const { return mixed_row_layout(fft_len()).pn; }

int Spec::rader_extra() const { return mixed_row_layout(fft_len()).scratch; }

std::int64_t Spec::shared_bytes64() const {
  const i64 cb = cbytes_of(dtype);
  // The mixed core keeps a single transform row per block plus Rader scratch, so fpb does not
  // enter; the other cores hold fpb rows beside the optional table.
  if (core == Core::Mixed)
    return cb * ((use_lut ? static_cast<i64>(twn()) : 0) + padded_frame_mixed() + rader_extra());
  return cb * (static_cast<i64>(twn_shared()) + static_cast<i64>(fpb) * padded_frame());
}

int Spec::shared_bytes() const { return saturate(shared_bytes64()); }

// Rounds up so that a partly filled last block is launched: 10 frames at 4 per block need 3
// blocks.
int Spec::grid_x() const {
  const i64 f = std::max(1, fpb);
  return saturate((static_cast<i64>(n_frames) + f - 1) / f);
}

std::vector<int> Spec::passes() const {
  std::vector<int> out;
  // A step of at least 1 keeps the loop finite when ept is 1. With ept 8 and N = 1024 the widths
  // are 3, 3, 3 and 1.
  const int step = std::max(1, ilog2(ept));
  for (int rem = log2N(); rem > 0;) {
    const int r = std::min(rem, step);
    out.push_back(r);
    rem -= r;
  }
  return out;
}

Spec plan(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, int ept_override,
          int fpb_override, OutMode out_mode, double eps, int tpf_override, int core_override,
          Dtype out_dtype, int smem_cap) {
  check_args("plan", n_fft, hop);
  Spec s = base_spec(dtype, n_fft, hop, pad, sig_len, n_frames, out_mode, eps, out_dtype);
  const i64 cb = cbytes_of(dtype);
  const int N = n_fft / 2;
  const bool pow2 = is_pow2(n_fft);

  // Halving stops once ept is no larger than N, so a short frame still has at least one thread's
  // worth of work: N = 4 brings 8 down to 4.
  int ept = ept_override >= 1 ? ept_override : 8;
  while (ept > std::max(N, 1)) ept /= 2;
  s.ept = ept;
  s.tpf = tpf_override >= 1 ? tpf_override : std::max(1, N / ept);
  s.use_lut = dtype == Dtype::F64;
  const int aim = n_fft <= 512 ? 256 : 128;
  const int fpb0 = fpb_override >= 1 ? fpb_override : std::min(8, std::max(1, aim / s.tpf));
  const i64 cap = smem_cap >= 1 ? smem_cap : 98304;
  const i64 frame = s.padded_frame();
  // If the table and one frame do not fit together, the table stays in global memory. This must
  // precede fit_frames, because twn_shared() then returns 0 and frees that room.
  if (s.use_lut && cb * (static_cast<i64>(s.twn()) + frame) > cap) s.lut_global = true;
  s.fpb = fit_frames(fpb0, cb, s.twn_shared(), frame, cap, s.tpf);

  const bool warp_valid = dtype != Dtype::F64 && n_fft <= 1087 && s.tpf == 32;
  if (core_override == 1)
    s.core = Core::CooleyTukey;
  else
    s.core = warp_valid ? Core::Warp : Core::CooleyTukey;

  // A requested EPT16 is granted only if table and frame fit; otherwise planning continues with
  // the core chosen above. The first radix is the largest: N = 512 splits into 8, 8, 8, giving ept
  // 8 and 64 threads.
  if (core_override == 3 && n_fft >= 512 && pow2 && cb * (static_cast<i64>(s.twn_shared()) + frame) <= cap) {
    const int head = pow2_schedule(ilog2(N), 4).front();
    s.core = Core::Ept16;
    s.ept = head;
    s.tpf = N / head;
    s.fpb = fit_frames(4, cb, s.twn_shared(), frame, cap, s.tpf);
    return s;
  }
  if (core_override == 0 && n_fft >= 2048 && dtype == Dtype::F32 && pow2) {
    s.core = Core::Ept16;
    s.ept = 16;
    // This equals N / 16, matching ept 16: n_fft 2048 gets 64 threads. No table is counted, since
    // F32 plans do not use one.
    s.tpf = n_fft / 32;
    s.fpb = fit_frames(4, cb, 0, frame, cap, s.tpf);
  }
  // The split depends on one frame's memory alone and overrides even a requested Cooley-Tukey
  // core. The ept, tpf and fpb chosen earlier stay in the Spec.
  if (pow2) {
    const auto split = four_step_split(N, dtype, static_cast<int>(std::min<i64>(cap, INT_MAX)));
    if (split.first != 0) {
      s.core = Core::FourStep;
      s.n1 = split.first;
      s.n2 = split.second;
    }
  }
  return s;
}

Spec plan_mixed(Dtype dtype, int n_fft, int hop, int pad, int sig_len, int n_frames, OutMode out_mode,
                double eps, Dtype out_dtype, int smem_cap) {
  check_args("plan_mixed", n_fft, hop);
  Spec s = base_spec(dtype, n_fft, hop, pad, sig_len, n_frames, out_mode, eps, out_dtype);
  s.core = Core::Mixed;
  // Must be set before fft_len() is called, which returns n_fft for odd frames and half of it
  // otherwise.
  s.odd_frames = (n_fft % 2) != 0;
  const int L = s.fft_len();
  const std::vector<int> sched = L >= 1 ? factorize(L) : std::vector<int>{};
  const int min_r = sched.empty() ? 2 : *std::min_element(sched.begin(), sched.end());
  // With a small radix, one thread per butterfly of the smallest radix is enough, rounded up to a
  // multiple of 32. L = 400 factors into 16, 5, 5, so 80 butterflies give 96 threads. Otherwise
  // there is one thread per point, up to 256.
  if (min_r <= 6) {
    const int max_nt = std::max(L / min_r, 1);
    const int rounded = (max_nt + 31) / 32 * 32;
    s.tpf = std::max(32, std::min(256, rounded));
  } else {
    s.tpf = std::max(1, std::min(256, L));
  }
  // The size is taken while core is still Mixed, so it uses the mixed layout. A plan exactly at
  // the cap stays Mixed.
  if (smem_cap >= 1 && smem_cap < s.shared_bytes64()) {
    s.core = Core::FourStep;
    // An odd n_fft keeps n1 = n2 = 0, as does an even one with no fitting split, so FourStep alone
    // does not promise usable factors.
    if (n_fft % 2 == 0) {
      const auto split = four_step_split(L, dtype, smem_cap);
      s.n1 = split.first;
      s.n2 = split.second;
    }
  }
  return s;
}

}  // namespace codegen
}  // namespace orvane
