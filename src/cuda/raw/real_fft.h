// The batched real FFT on device pointers: forward, B rows of N reals to B
// rows of N/2 + 1 bins (unscaled); inverse, the other way round, scaled by
// 1/N. Each call is routed by length and precision to Bluestein, the
// four-step real FFT, a register-resident kernel or a shared-memory kernel.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::cuda {

// Where one real-FFT call goes and, for the single-kernel routes, how it is
// launched.
struct RealFftRoute {
  enum class Kind { Bluestein, BluesteinGlobal, FourStep, Registers, Shared };
  Kind kind = Kind::Shared;
  int m = 0;            // length of the complex transform the kernel runs
  int ept = 0;          // register route: complex values per thread
  int tpf = 0;          // threads per transform
  int rpb = 0;          // transforms per block
  unsigned block = 0;   // threads per block
  uint64_t shared = 0;  // dynamic shared bytes
  std::vector<int> radices;
  std::string key;      // route key of the kernel cache
};

// The route of one call as a pure function of its sizes, the device's opt-in
// shared-memory limit `smem_cap`, the odd-length answer `odd_ok` (read only
// for odd N) and whether the caller's input is 16-byte aligned, plus the
// environment switches. Throws "rfft: no native schedule for this n" for
// N <= 3. A length whose rows fit no single kernel of the device takes the
// four-step route when its half length splits into factors that fit, else
// Bluestein.
RealFftRoute real_fft_route(int N, bool f64, bool inverse, bool half_io, int smem_cap, bool odd_ok,
                            bool x_aligned16);

// Whether an odd n has a native real-FFT schedule whose rows fit `cap`
// bytes of shared memory (a pure function).
bool real_fft_odd_fits(int n, bool f64, int64_t cap);

// Whether an odd n has a native real-FFT schedule fitting device `dev_id`.
// Asks the device without changing this thread's current context; answers
// are kept per (n, precision, device).
bool real_fft_odd_ok(int n, bool f64, int dev_id = 0);

// The driver, T = double or float (half I/O in the float instance only).
template <typename T>
void real_fft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, bool half_io, int dev_id,
                    uintptr_t stream);

// The Python entry: checks the batch, the length and the pointers, then runs
// the double instance for prec 2 and the float one otherwise (half I/O for
// prec 0).
void real_fft_raw(uint64_t x, uint64_t out, int64_t B, int N, bool inverse, int prec, int dev, uint64_t stream);

}  // namespace orvane::cuda
