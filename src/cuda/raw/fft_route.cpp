/*
 * Chooses the kernel family for one row length and works out its threads, shared bytes and key.
 * fft_switches first collects the environment into a struct, and fft_route then tests the families
 * in a fixed order and returns at the first that applies. A family whose rows do not fit mostly
 * falls through to the next, so the order of the blocks is part of the result. The mixed-radix
 * kernel comes last and either fits, hands over to the four-step split or throws.
 */
#include "cuda/raw/fft_route.h"

#include <algorithm>
#include <stdexcept>

#include "codegen/env_switch.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/radix.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

bool env_set(const char* name) { return codegen::env_copy(name).has_value(); }

// Unset and unparsable text both give 0, so callers cannot tell them from an explicit 0.
int env_int(const char* name) {
  const auto text = codegen::env_copy(name);
  int v = 0;
  if (!text || codegen::parse_env_int(*text, v) != codegen::EnvInt::Ok) return 0;
  return v;
}

// Values that become counts, shifts or divisors: not positive means unset.
int env_positive(const char* name) { return std::max(0, env_int(name)); }

struct OnceSwitches {
  bool p16, no_regs, f16c;
  int np_env, split_env;
};

// The braces fill OnceSwitches by position, so the order here must follow the order of its fields.
OnceSwitches read_once() {
  return {!codegen::env_starts_with(codegen::env_copy("ORVANE_FFT_PAIR16"), '0'), env_set("ORVANE_FFT_NO_REGS"),
          env_set("ORVANE_FFT_F16C"), env_int("ORVANE_FFT_NP"), env_int("ORVANE_FFT_SPLIT")};
}

// Clearing the lowest set bit leaves zero only for a single-bit value; 1 counts as a power of two.
bool pow2(int n) { return n > 0 && (n & (n - 1)) == 0; }

// Radices after the first stay at 16 or below, so a larger ept is taken once, up front. N = 8192
// with ept 32 gives 32, 16, 16; N = 2048 with ept 16 gives 16, 16, 8. The divisions are exact
// because the callers pass powers of two.
std::vector<int> default_radices(int N, int ept) {
  std::vector<int> r;
  int m = N;
  if (ept > 16) {
    r.push_back(ept);
    m = N / ept;
    while (m > 1) {
      const int c = std::min(m, 16);
      r.push_back(c);
      m /= c;
    }
  } else {
    while (m > 1) {
      const int c = std::min(m, ept);
      r.push_back(c);
      m /= c;
    }
  }
  return r;
}

}  // namespace

FftSwitches fft_switches(bool dbl) {
  // The once-read switches keep one copy per precision, as each driver
  // instance reads its own on first use.
  static const OnceSwitches once_f = read_once();
  // Both copies are filled on the first call, whichever precision asks, so later changes to these
  // variables go unseen. The env_ reads further down happen on each call.
  static const OnceSwitches once_d = read_once();
  const OnceSwitches& o = dbl ? once_d : once_f;
  FftSwitches s;
  s.p16 = o.p16;
  s.no_regs = o.no_regs;
  s.np_env = o.np_env;
  s.split_env = o.split_env;
  s.f16c = o.f16c;
  s.force_regs = env_positive("ORVANE_FFT_FORCE_REGS");
  s.ept_rpb = env_positive("ORVANE_FFT_EPT_RPB");
  s.ept3_rpb = env_positive("ORVANE_FFT_EPT3_RPB");
  s.np_ept = env_positive("ORVANE_FFT_NP_EPT");
  s.rpb_set = env_set("ORVANE_FFT_RPB");
  s.tpf_set = env_set("ORVANE_FFT_TPF");
  s.mixpad = codegen::use_mixed_bank_pad();
  s.hxch = codegen::half_exchange_on();
  return s;
}

// Tries E from hi down to lo and keeps the first divisor of N whose quotient splits into usable
// radices. N = 96 with E = 12 leaves 8, which becomes 4 and then 2, so rad is 12, 4, 2. rad and E
// are written only on success.
bool np_regs_schedule(int N, int lo, int hi, std::vector<int>& rad, int& E) {
  for (int i = std::min(hi, N); i >= lo && i >= 1; --i) {
    if (N % i != 0) continue;
    std::vector<int> r{i};
    int m = N / i;
    if (m == 1) {
      rad = r;
      E = i;
      return true;
    }
    if (i <= 1) return false;
    bool ok = true;
    while (m > 1) {
      // Greedy choice of the largest radix up to 16 that divides both i and the rest. Dividing i
      // lets the i elements of one thread hold whole butterflies of that radix.
      int c = std::min(i, 16);
      while (c > 1 && (i % c != 0 || m % c != 0)) --c;
      // The rest shares no factor with i, so this candidate fails: N = 110 with i = 10 leaves 11.
      if (c <= 1) {
        ok = false;
        break;
      }
      r.push_back(c);
      m /= c;
    }
    if (ok) {
      rad = r;
      E = i;
      return true;
    }
  }
  return false;
}

FftRoute fft_route(const FftRouteIn& in, const FftSwitches& sw) {
  const int N = in.N;
  FftRoute r;
  r.dt = in.dbl ? Dtype::F64 : Dtype::F32;
  r.io = in.half_io ? Dtype::F16 : r.dt;
  r.dtc = r.dt;
  const int cb = codegen::cbytes_of(r.dt);
  // A negative limit becomes 0 here; cast directly it would turn into a huge unsigned value and
  // let everything fit.
  const uint64_t cap = in.cap > 0 ? static_cast<uint64_t>(in.cap) : 0;
  const std::string dir = in.inverse ? "_i" : "_f";
  const std::string dio = dnum(r.dt) + "_" + dnum(r.io) + dir;
  // The in-place variant drops __restrict__ from the row pointers.
  const std::string ip = in.in_place ? "_ip" : "";

  // block and shared stay 0 on this route, because the stage geometry lives in the four-step plan.
  // The plan throws when no split fits.
  auto four_step = [&] {
    r.kind = FftKind::FourStep;
    r.key = four_step_plan(N, r.dt, in.cap, r.io, r.io, in.inverse, in.align >= 16).key1;
    return r;
  };

  // 1. Bluestein.
  if (bluestein_gpu_gate(N)) {
    r.kind = FftKind::Bluestein;
    r.key = bluestein_plan(N, in.inverse, r.dt, r.io, 0, in.cap, in.in_place).key;
    return r;
  }
  // 2. Four-step for rows too long for one block.
  const int pow2_cut = in.dbl ? 16383 : 32767;
  // A padded row has one spare element per 16, plus one. For float N = 10000 that is 10626
  // elements of 8 bytes, 85008 in all, which exceeds a 49152-byte limit and forces the split.
  const uint64_t row_need = (static_cast<uint64_t>(N) + N / 16 + 1) * cb;
  if ((pow2(N) && N > pow2_cut) || (N > 8192 && !pow2(N) && cap < row_need)) return four_step();

  // 5. EPT kernels (N = E * E).
  int E = 0, ept_rpb = 0;
  switch (N) {
    case 64: E = 8, ept_rpb = 4; break;
    case 121: E = 11, ept_rpb = in.dbl ? 8 : 4; break;
    // The comma joins both assignments under the if, so float 169 leaves E at 0 and goes on to the
    // later families.
    case 169: if (in.dbl) E = 13, ept_rpb = 12; break;
    case 256: E = 16, ept_rpb = 4; break;
    default: break;
  }
  if (E) {
    r.kind = FftKind::Ept;
    r.ept = E;
    r.rpb = sw.ept_rpb ? sw.ept_rpb : ept_rpb;
    // Each thread holds E elements, so a row takes E threads, and shared memory gets one extra
    // element per E. Float N = 64 with 4 rows needs 32 threads and 8 * 9 * 4 * 8 = 2304 bytes.
    r.block = static_cast<unsigned>(r.rpb * E);
    r.shared = static_cast<unsigned>(E * (E + 1) * r.rpb * cb);
    r.key = "ceptfft_" + num(N) + "_" + dio + "_" + num(r.rpb) + ip;
    return r;
  }
  // 6. Three-pass kernels (double only), when their rows fit.
  if (in.dbl && (N == 343 || N == 1331)) {
    // Here N is E3 cubed and a row takes E3 squared threads. For 343 with 6 rows that makes 294
    // threads and 32928 bytes. When the limit is smaller, the length continues to the families
    // below.
    const int E3 = N == 343 ? 7 : 11;
    const int rpb = sw.ept3_rpb ? sw.ept3_rpb : (E3 == 7 ? 6 : 2);
    if (cap >= static_cast<uint64_t>(rpb) * N * 16) {
      r.kind = FftKind::Ept3;
      r.ept = E3;
      r.rpb = rpb;
      r.block = static_cast<unsigned>(E3 * E3 * rpb);
      r.shared = static_cast<unsigned>(rpb * N * 16);
      r.key = "cept3_" + num(N) + "_" + dio + "_" + num(rpb) + ip;
      return r;
    }
  }
  // 7. Pair kernel: two half rows per __half2 lane.
  if (sw.p16 && in.half_io && !in.inverse && (N == 512 || N == 1024 || N == 2048 || N == 4096)) {
    int ept = N == 4096 ? 32 : 16;
    if (sw.force_regs) ept = sw.force_regs;
    // A forced count that does not divide N skips the pair kernel and leaves the choice to the
    // register rules.
    if (ept <= N && N % ept == 0) {
      const int T = N / ept;
      r.kind = FftKind::Pair;
      r.dtc = Dtype::F16;
      r.ept = ept;
      r.radices = default_radices(N, ept);
      // Two real rows run per block, yet the shape below is asked for one, since both rows travel
      // in the same __half2 lanes.
      r.rpb = 2;
      // The shape the kernel text indexes (4 T (ept + 1) + 128 bytes).
      const codegen::RegFftShape sh =
          codegen::reg_fft_shape(N, Dtype::F16, false, 1, N, Dtype::F16, ept, true, true);
      r.block = static_cast<unsigned>(sh.block);
      r.shared = static_cast<unsigned>(sh.shared_bytes);
      (void)T;
      r.split = true;
      r.memo = true;
      r.key = "cpair16_" + num(N) + "e" + num(ept) + ip;
      return r;
    }
  }
  // 8-10. Register kernels.
  int ept = 16;
  bool use_regs = false, from_np = false;
  std::vector<int> rad;
  if (!sw.no_regs) {
    if (in.dbl) {
      if (in.half_io && (N == 512 || N == 1024 || N == 2048)) use_regs = true, ept = 16;
      if (!in.half_io && pow2(N) && N >= 2048 && N <= 8192) use_regs = true, ept = 8;
    } else {
      if (N == 512 || N == 4096) use_regs = true, ept = 16;
      if (N == 8192) use_regs = true, ept = 32;
      if (in.half_io && (N == 1024 || N == 2048)) use_regs = true, ept = 16;
    }
  }
  bool take_regs = false;
  // A forced count wins even when ORVANE_FFT_NO_REGS is set, but only for powers of two from 256
  // up that it divides.
  if (sw.force_regs && pow2(N) && N >= 256 && sw.force_regs <= N && N % sw.force_regs == 0) {
    ept = sw.force_regs;
    take_regs = true;
  } else if (!sw.no_regs && !use_regs && !pow2(N) && N >= 48 && N <= 8192) {
    int lo, hi;
    if (in.dbl) {
      lo = 5, hi = 12;
      if (N == 384) lo = hi = 6;
    } else {
      lo = 8, hi = 25;
      if (N == 96) lo = hi = 12;
      if (N == 625) lo = hi = 5;
      if (N == 1000) lo = hi = 10;
    }
    if (sw.np_ept) lo = hi = sw.np_ept;
    int e = 0;
    // The schedule must exist and the length must be admitted: five lengths are by default, others
    // need ORVANE_FFT_NP equal to 1 or to N. If the length is not admitted, rad may already be
    // filled but stays unused.
    if (np_regs_schedule(N, lo, hi, rad, e) &&
        (sw.np_env == 1 || sw.np_env == N || N == 96 || N == 384 || N == 625 || N == 1000)) {
      ept = e;
      take_regs = from_np = true;
    }
  } else if (use_regs) {
    take_regs = true;
  }
  if (take_regs) {
    if (!from_np) rad = default_radices(N, ept);
    bool split = sw.split_env == 1 || sw.split_env == N || from_np;
    if (!split) {
      if (in.dbl)
        split = N >= 512;
      else
        split = N == 512 || N == 4096 || N == 8192 || (in.half_io && (N == 1024 || N == 2048));
    }
    int rpb;
    if (in.dbl) {
      if (N == 8192)
        rpb = split ? 1 : 2;
      else if (N == 512)
        rpb = !in.half_io ? 2 : (split ? 2 : 1);
      else
        rpb = !split ? 1 : (N > 1024 ? 1 : 2);
    } else {
      rpb = split ? 1 : ((N == 8192 || (N == 512 && !in.half_io)) ? 2 : 1);
    }
    const int tpr = N / ept;
    // Aims at 64 threads per block with at least one row: N = 96 with 12 elements per thread has 8
    // threads per row and gets 8 rows, while N = 1000 gets one.
    if (from_np) rpb = std::max(1, 64 / tpr);
    if (sw.ept_rpb) rpb = sw.ept_rpb;
    const Dtype dtc = sw.f16c && in.half_io ? Dtype::F16 : r.dt;
    int wbytes = dtc == Dtype::F16 ? 2 : dtc == Dtype::F64 ? 8 : 4;
    if (in.half_io && sw.hxch) wbytes = 2;
    // A split exchange counts one real word per element instead of a complex value. Float N = 4096
    // with ept 16 and one row needs 4 * (256 * 17 + 32) = 17536 bytes, against 34824 unsplit.
    const uint64_t formula = split
                                 ? static_cast<uint64_t>(wbytes) * rpb * (static_cast<uint64_t>(tpr) * (ept + 1) + 32)
                                 : static_cast<uint64_t>(codegen::cbytes_of(dtc)) * rpb * (N + N / 16 + 1);
    // The kernel text's own count wins where it needs more.
    const codegen::RegFftShape sh = codegen::reg_fft_shape(N, dtc, in.inverse, rpb, N, r.io, ept, split, false);
    const uint64_t shared = std::max<uint64_t>(formula, static_cast<uint64_t>(sh.shared_bytes));
    // Too much shared memory or more than 1024 threads, the CUDA limit per block, drops the length
    // to the mixed-radix kernel.
    if (cap >= shared && static_cast<int64_t>(rpb) * tpr <= 1024) {
      r.kind = FftKind::Regs;
      r.dtc = dtc;
      r.ept = ept;
      r.radices = rad;
      r.split = split;
      r.rpb = rpb;
      r.block = static_cast<unsigned>(rpb * tpr);
      r.shared = static_cast<unsigned>(shared);
      r.memo = true;
      r.key = "cregfft_" + num(N) + "_" + dnum(dtc) + "_" + dnum(r.io) + dir + "_" + num(rpb) + "w" + num(N) +
              "e" + num(ept) + (split ? "p" : "") + ip;
      return r;
    }
  }
  // 12. Mixed-radix kernel in shared memory.
  int tpf = 0, rpb = 0;
  codegen::fft_shape(N, tpf, rpb);
  const int64_t entries = static_cast<int64_t>(N) + (sw.mixpad ? N / 16 + 1 : 0) + codegen::rader_scratch(N);
  if (!pow2(N) && tpf <= 95 && !sw.rpb_set) {
    // Fills about 128 threads, within three quarters of the shared limit and at most 8 rows. With
    // tpf 32 the thread bound gives 4 rows. One row is kept even if it does not fit, and the
    // checks below decide on it.
    const int by_threads = std::max(1, 128 / std::max(1, tpf));
    const uint64_t by_mem = std::max<uint64_t>(1, (3 * cap / 4) / static_cast<uint64_t>(entries * cb));
    rpb = static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>({static_cast<uint64_t>(by_threads), by_mem, 8})));
  }
  // 720 gets this shape whatever the switches say, while 3125 yields to ORVANE_FFT_TPF.
  if (in.dbl && N == 720) tpf = 45, rpb = 2;
  if (in.dbl && N == 3125 && !sw.tpf_set) tpf = 128;
  // The kernel text's own row layout wins where it needs more.
  const uint64_t shared = std::max<uint64_t>(static_cast<uint64_t>(entries) * rpb * cb,
                                             static_cast<uint64_t>(codegen::mixed_fft_shared_bytes(N, r.dt, rpb)));
  // Half I/O falls back too: the four-step stages read and write __half2
  // rows, so a length that has a split never fails for its I/O type.
  if (cap < shared && codegen::four_step_split(N, r.dt, static_cast<int>(std::min<uint64_t>(cap, INT32_MAX))).first != 0)
    return four_step();
  // Reached with too large a row only when no four-step split exists either.
  if (shared > cap) throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  r.kind = FftKind::Mixed;
  r.rader_p = codegen::rader_prime_of(N);
  r.tpf = tpf;
  r.rpb = rpb;
  r.block = static_cast<unsigned>(tpf * rpb);
  r.shared = static_cast<unsigned>(shared);
  r.memo = true;
  r.key = "cfft_" + num(N) + "_" + dio + "_" + num(tpf) + "x" + num(rpb) + (sw.mixpad ? "_p" : "_n") + ip;
  // Rows off a 16-byte boundary get the kernel of their alignment class; the
  // direct prime pass (read at every generation) changes the text too.
  const int acls = codegen::mixed_align_class(in.align, r.dt, r.io);
  if (acls < 16) r.key += "_a" + num(acls);
  if (r.rader_p != 0 && codegen::env_copy("ORVANE_RADER_DIRECT")) r.key += "_rd";
  return r;
}

}  // namespace orvane::cuda
