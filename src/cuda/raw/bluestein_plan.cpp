/*
 * Host-side arithmetic that decides whether a length goes to Bluestein, how long its padded
 * convolution is, and which GPU route runs it. bluestein_plan takes the padded length and the
 * bytes of one padded row, compares them with the shared memory on offer, and fills in either the
 * global route's three keys or the one-kernel route's thread shape and key. Drivers compile and
 * launch from that plan, so a key has to differ wherever the generated source does.
 */
#include "cuda/raw/bluestein_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "codegen/env_switch.h"
#include "codegen/radix.h"
#include "cpu/fft/bluestein.h"

namespace orvane::cuda {

using codegen::Dtype;

bool bluestein_gpu_gate(int N) {
  if (N < 1 || (N & (N - 1)) == 0) return false;
  int64_t r = N, last = 1;
  if (N > 3) {
    for (int64_t p = 2; p * p <= r; ++p) {
      if (r % p == 0) {
        while (r % p == 0) r /= p;
        last = p;
      }
    }
  }
  // Trial division leaves r as 1 or as the one prime too large to be divided out, and that prime
  // beats every p found before it. For N = 37 the limit is about 37.3, so the gate says no; for N
  // = 41 it is about 38.1, so it says yes.
  const int64_t lpf = r > 1 ? r : last;
  return static_cast<double>(lpf) > 6.0 * std::log2(2.0 * N);
}

bool real_fft_bluestein_ok(int n) { return n > 3 && bluestein_gpu_gate(n); }

int bluestein_gpu_M(int N) { return cpu_engine::bluestein_M(N); }

// An odd N has K = (N + 1) / 2 bins, and N + K - 1 gives this sum. N = 97 needs 145: 152 = 8 * 19
// is rejected and 160 is taken.
int real_bluestein_gpu_M(int N) { return smooth_bluestein_M(static_cast<int64_t>(N) + (N - 1) / 2); }

int smooth_bluestein_M(int64_t need) {
  need = std::max<int64_t>(16, need);
  for (int64_t m = (need + 7) / 8 * 8; m <= INT_MAX; m += 8) {
    int64_t r = m;
    for (int p : {2, 3, 5})
      while (r % p == 0) r /= p;
    if (r == 1) return static_cast<int>(m);
  }
  throw std::length_error("FFT length too large for the Bluestein transform");
}

int64_t bluestein_row_bytes(int M, Dtype dt) {
  const int64_t pn = static_cast<int64_t>(M) + (M >> codegen::bluestein_pad_shift(dt)) + 1;
  return (pn + codegen::rader_scratch(M)) * codegen::cbytes_of(dt);
}

namespace {

// A per-call decimal switch; unset, unparsable or not positive gives 0.
int env_positive(const char* name) {
  const auto text = codegen::env_copy(name);
  int v = 0;
  if (!text || codegen::parse_env_int(*text, v) != codegen::EnvInt::Ok || v < 1) return 0;
  return v;
}

}  // namespace

BluesteinPlan bluestein_plan(int N, bool inverse, Dtype dt, Dtype io, int kind, int64_t cap, bool in_place) {
  BluesteinPlan p;
  p.N = N;
  p.M = bluestein_gpu_M(N);
  const std::string d = std::to_string(static_cast<int>(dt));
  const std::string dir = inverse ? "_i" : "_f";
  const int64_t bytes = bluestein_row_bytes(p.M, dt);
  p.global = io == Dtype::F16 || kind != 0 || bytes > cap;
  if (p.global) {
    const Dtype eio = io == Dtype::F16 ? Dtype::F16 : dt;
    const std::string tag = std::to_string(N) + "_" + std::to_string(p.M) + "_" + d + "_" +
                            std::to_string(static_cast<int>(eio)) + "_" + std::to_string(kind) + dir;
    p.key = "cgbpre_" + tag;
    // Neither N nor the direction enters the multiply, so N = 97 and N = 101, both with M = 256,
    // share this kernel.
    p.key_mul = "cgbmul_" + std::to_string(p.M) + "_" + d;
    p.key_post = "cgbpost_" + tag;
    return p;
  }
  if (codegen::env_copy("ORVANE_FFT_TPF")) {
    int tpf = 0, rpb = 0;
    codegen::fft_shape(p.M, tpf, rpb);
    p.tpf = tpf;
  } else {
    p.tpf = p.M <= 271 ? 16 : p.M / 16;
  }
  p.tpf = std::max(1, std::min(p.tpf, 1024));
  p.rpb = std::max(1, env_positive("ORVANE_FFT_RPB"));
  // Fewer rows while they overflow the shared memory or the block size.
  while (p.rpb > 1 && (p.rpb * bytes > cap || p.rpb * p.tpf > 1024)) --p.rpb;
  // This fits the cap even at one row, because a row larger than the cap has already left on the
  // global path.
  p.shared = p.rpb * bytes;
  p.key = "cblue_" + std::to_string(N) + "_" + std::to_string(p.M) + "_" + d + dir + "_" + std::to_string(p.tpf) +
          "x" + std::to_string(p.rpb) + (in_place ? "_ip" : "");
  return p;
}

}  // namespace orvane::cuda
