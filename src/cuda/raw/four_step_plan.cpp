/*
 * Splits N into n1 * n2 and derives tiles, threads, shared bytes and keys for the two stages. The
 * split comes first because everything else depends on it: stage 1 transforms length n2 in tiles
 * over n1, stage 2 the reverse.
 */
#include "cuda/raw/four_step_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codegen/fft/four_step.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

// One gap after each 16 elements plus one spare: 16 becomes 17 and 17 becomes 19.
int64_t padded(int64_t x) { return x + ((x - 1) >> 4) + 1; }

// Takes the widest tile that fits and divides the other factor, so the tiles cover it without a
// remainder; 1 is the fallback.
int tile(int L, int other, int64_t cb, int64_t tcap) {
  for (int T : {16, 8, 4, 2})
    if (padded(static_cast<int64_t>(T) * L) * cb <= tcap && other >= T && other % T == 0) return T;
  return 1;
}

// Keeps between 128 and 1024 threads: 16 columns of 256 at ept 16 give 256.
int tpf_of(int T, int L, int ept) {
  const int64_t v = static_cast<int64_t>(T) * L;
  if (v < 128LL * ept) return 128;
  return static_cast<int>(std::min<int64_t>(v / ept, 1024));
}

}  // namespace

FourStepPlan four_step_plan(int N, Dtype dt, int64_t cap, Dtype io_in, Dtype io_out, bool inverse,
                            bool aligned) {
  FourStepPlan p;
  p.N = N;
  p.dt = dt;
  p.io_in = io_in == Dtype::F16 ? Dtype::F16 : dt;
  p.io_out = io_out == Dtype::F16 ? Dtype::F16 : dt;
  const int64_t cb = codegen::cbytes_of(dt);
  const uint64_t ucap = cap > 0 ? static_cast<uint64_t>(cap) : 0;
  int d = 0;
  if (N > 3) {
    // Searching down from the square root finds the most even split that fits, with n1 <= n2. N =
    // 65536 gives 256 * 256. A prime ends at d = 1 and throws.
    d = static_cast<int>(std::sqrt(static_cast<double>(N)));
    for (; d >= 2; --d)
      if (N % d == 0 && static_cast<uint64_t>(padded(d) * cb) <= ucap &&
          static_cast<uint64_t>(padded(N / d) * cb) <= ucap)
        break;
  }
  if (d < 2) throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  p.n1 = d;
  p.n2 = N / d;
  const int64_t tcap = dt == Dtype::F64 ? cap / 2 : cap;
  const int ept = dt == Dtype::F64 ? 8 : 16;
  p.T1 = tile(p.n2, p.n1, cb, tcap);
  p.T2 = tile(p.n1, p.n2, cb, tcap);
  p.tpf1 = tpf_of(p.T1, p.n2, ept);
  p.tpf2 = tpf_of(p.T2, p.n1, ept);
  p.s1 = padded(static_cast<int64_t>(p.T1) * p.n2) * cb;
  p.s2 = padded(static_cast<int64_t>(p.T2) * p.n1) * cb;
  // Only the float path of native I/O moves float4 pairs; its alignment
  // enters the key.
  p.aligned = aligned;
  const std::string tag = std::to_string(N) + "_" + std::to_string(static_cast<int>(dt)) + "_" +
                          std::to_string(static_cast<int>(p.io_in)) + std::to_string(static_cast<int>(p.io_out)) +
                          (inverse ? "_i" : "_f");
  const std::string u = aligned ? "" : "_u";
  p.key1 = "cfs1v2_" + tag + "_" + std::to_string(p.T1) + "x" + std::to_string(p.tpf1) + u;
  p.key2 = "cfs2v2_" + tag + "_" + std::to_string(p.T2) + "x" + std::to_string(p.tpf2) + u;
  return p;
}

}  // namespace orvane::cuda
