// Routing of the batched complex FFT: which kernel family serves a length,
// under which route key, with which launch geometry.  A pure function of the
// length, precision, I/O type, direction, shared-memory limit and switches,
// so that the drivers and the tests see one and the same decision.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "codegen/types.h"

namespace orvane::cuda {

// Environment switches of the FFT routing.  The once-read ones are fixed per
// process and precision (see fft_switches); the others are read per call.
struct FftSwitches {
  bool p16 = true;      // ORVANE_FFT_PAIR16 not starting with '0'
  bool no_regs = false; // ORVANE_FFT_NO_REGS set
  int np_env = 0;       // ORVANE_FFT_NP
  int split_env = 0;    // ORVANE_FFT_SPLIT
  bool f16c = false;    // ORVANE_FFT_F16C set
  int force_regs = 0;   // ORVANE_FFT_FORCE_REGS (0: unset or not positive)
  int ept_rpb = 0;      // ORVANE_FFT_EPT_RPB (0: unset or not positive)
  int ept3_rpb = 0;     // ORVANE_FFT_EPT3_RPB
  int np_ept = 0;       // ORVANE_FFT_NP_EPT
  bool rpb_set = false; // ORVANE_FFT_RPB present
  bool tpf_set = false; // ORVANE_FFT_TPF present
  bool mixpad = false;  // use_mixed_bank_pad()
  bool hxch = false;    // half_exchange_on()
};

// The switches as the driver of precision `dbl` sees them now.
FftSwitches fft_switches(bool dbl);

enum class FftKind { Bluestein, FourStep, Ept, Ept3, Pair, Regs, Mixed };

struct FftRouteIn {
  int N = 0;
  bool dbl = false;      // double instance
  bool half_io = false;  // __half2 elements in and out
  bool inverse = false;
  int64_t cap = 49152;   // opt-in shared memory per block of the device
  bool in_place = false; // x == out: the kernels' in-place variant
  int align = 16;        // alignment of both row pointers (16, 8 or 4)
};

struct FftRoute {
  FftKind kind = FftKind::Mixed;
  std::string key;          // route key of the (first) kernel
  codegen::Dtype dt{}, io{}, dtc{};
  int ept = 0, rpb = 1, tpf = 0;
  unsigned block = 0, shared = 0;
  std::vector<int> radices;
  bool split = false;
  int rader_p = 0;          // Rader prime of the twiddle table (mixed route)
  bool memo = false;        // the launch may be recorded in the per-thread map
};

// The route of (in, sw).  Throws std::invalid_argument "fft: n exceeds the
// device shared-memory limit" when the mixed-radix row cannot fit and no
// four-step split applies.
FftRoute fft_route(const FftRouteIn& in, const FftSwitches& sw);

// Per-thread launch-memo key of (N, device ordinal, I/O type, direction);
// bits 52 and up tell the in-place variant and a row alignment below 16
// bytes, which select other kernels.
inline uint64_t fft_memo_key(int N, int dev_id, codegen::Dtype io, bool inverse, bool dbl, bool in_place = false,
                             int align = 16) {
  const uint64_t a = align >= 16 ? 0 : align >= 8 ? 1 : 2;
  return (static_cast<uint64_t>(N) << 20) | (static_cast<uint64_t>(dev_id) << 4) |
         (static_cast<uint64_t>(io) << 2) | (static_cast<uint64_t>(inverse) << 1) | (dbl ? 1u : 0u) |
         (static_cast<uint64_t>(in_place) << 52) | (a << 53);
}

// Register schedule of a length that is not a power of two: radices [E,
// c1, c2, ...] with product N and E the elements per thread.
bool np_regs_schedule(int N, int lo, int hi, std::vector<int>& rad, int& E);

}  // namespace orvane::cuda
