// Every length each GPU FFT route serves, planned without writing a kernel
// text: no pass makes one thread run a straight-line transform longer than
// the bound (texts beyond it take NVRTC minutes), and every real FFT of four
// points or more has a route on the smallest and the largest shared-memory
// limits of the devices the stand-in models.  Every frame length of the
// STFT, mel and inverse STFT runs and drivers has a route on every limit:
// a fused kernel that fits, or a staged one whose FFT has a route.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/ops/istft.h"
#include "codegen/radix.h"
#include "codegen/spec.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/fft_route.h"
#include "cuda/raw/four_step_plan.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/real_fft_factor.h"

using namespace orvane;
using namespace orvane::cuda;
using codegen::Dtype;
using codegen::kStraightStageMax;

namespace {

constexpr int kSmallCap = 49152, kMidCap = 101376, kLargeCap = 232448;

int max_of(const std::vector<int>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

int inplace_stage(int n) { return codegen::straight_stage_of(codegen::inplace_passes(codegen::factorize(n))); }

int batched_stage(int L) { return codegen::straight_stage_of(codegen::batched_passes(L)); }

// The two kernels of the four-step FFT of M: batched passes over n2, then n1.
int four_step_stage(int M, Dtype dt, int cap) {
  const FourStepPlan p = four_step_plan(M, dt, cap, dt, dt, false, true);
  return std::max(batched_stage(p.n1), batched_stage(p.n2));
}

// One-kernel Bluestein: in-place passes over M; global: the four-step FFT of M.
int bluestein_stage(int N, Dtype dt, int cap) {
  const BluesteinPlan p = bluestein_plan(N, false, dt, dt, 0, cap, false);
  return p.global ? four_step_stage(p.M, dt, cap) : inplace_stage(p.M);
}

int complex_stage(int N, bool dbl, int cap) {
  FftRouteIn in;
  in.N = N;
  in.dbl = dbl;
  in.cap = cap;
  const Dtype dt = dbl ? Dtype::F64 : Dtype::F32;
  const FftRoute r = fft_route(in, FftSwitches{});
  switch (r.kind) {
    case FftKind::Bluestein: return bluestein_stage(N, dt, cap);
    case FftKind::FourStep: return four_step_stage(N, dt, cap);
    case FftKind::Ept:
    case FftKind::Ept3: return r.ept;
    case FftKind::Pair:
    case FftKind::Regs: return max_of(r.radices);
    case FftKind::Mixed: return inplace_stage(N);
  }
  return 0;
}

int real_stage(int N, bool f64, bool inverse, int cap) {
  const Dtype dt = f64 ? Dtype::F64 : Dtype::F32;
  const RealFftRoute r =
      real_fft_route(N, f64, inverse, false, cap, N % 2 == 0 || real_fft_odd_fits(N, f64, cap), true);
  switch (r.kind) {
    case RealFftRoute::Kind::Bluestein:
    case RealFftRoute::Kind::BluesteinGlobal: {
      // The real plan's convolution length: pruned (odd) or the sample pairs'
      // (even), over a smooth M.
      const RealBluesteinPlan p = real_bluestein_plan(N, inverse, dt, cap);
      return p.global ? four_step_stage(p.M, dt, cap) : inplace_stage(p.M);
    }
    case RealFftRoute::Kind::FourStep: {
      const RealFactorPlan p = real_fft_factor_plan(N, dt, cap, dt, inverse, true, true);
      // The fused pair: the first four-step kernel, then batched passes over m1.
      if (p.fused) return std::max({batched_stage(p.m1), batched_stage(p.m2)});
      return four_step_stage(N / 2, dt, cap);
    }
    case RealFftRoute::Kind::Registers: return max_of(r.radices);
    case RealFftRoute::Kind::Shared: return inplace_stage(r.m);
  }
  return 0;
}

}  // namespace

TEST(StageBound, LeftoverProductsAndLongPrimesLeaveStraightLineCode) {
  using codegen::PassForm;
  // 731 = 17 * 43 and 34357 = 17 * 43 * 47: one pass per prime.
  const auto b731 = codegen::batched_passes(731);
  ASSERT_EQ(b731.size(), 2u);
  EXPECT_EQ(b731[0].r, 17);
  EXPECT_EQ(b731[1].r, 43);
  EXPECT_EQ(b731[1].form, PassForm::Straight);
  // 358 = 2 * 179: the prime a loop; 4757 = 67 * 71 in place: two loops (a
  // cooperative Rader pass only ever comes last), so no Rader scratch.
  const auto b358 = codegen::batched_passes(358);
  EXPECT_EQ(b358.back().r, 179);
  EXPECT_EQ(b358.back().form, PassForm::Direct);
  const auto i4757 = codegen::inplace_passes(codegen::factorize(4757));
  ASSERT_EQ(i4757.size(), 2u);
  EXPECT_EQ(i4757[0].form, PassForm::Direct);
  EXPECT_EQ(i4757[1].form, PassForm::Direct);
  EXPECT_EQ(codegen::rader_scratch(4757), 0);
  EXPECT_EQ(codegen::rader_scratch(17 * 17 * 67), 0);
  // Schedules within the bound keep their passes.
  const auto b1000 = codegen::batched_passes(1000);
  ASSERT_EQ(b1000.size(), 4u);
  EXPECT_EQ(b1000[0].r, 8);
  EXPECT_EQ(codegen::rader_scratch(34), 36);
  EXPECT_EQ(inplace_stage(289), 17);
}

TEST(StageBound, EveryComplexAndRealLengthStaysWithinTheBound) {
  std::vector<std::string> bad;
  for (int cap : {kSmallCap, kLargeCap})
    for (bool f64 : {false, true})
      for (int n = 2; n <= 65536; ++n) {
        const std::string tag = std::to_string(n) + (f64 ? " f64" : " f32") + " cap " + std::to_string(cap);
        try {
          if (const int s = complex_stage(n, f64, cap); s > kStraightStageMax)
            bad.push_back("fft " + tag + ": " + std::to_string(s));
        } catch (const std::invalid_argument&) {
          // Lengths the complex driver refuses have no kernel text.
        }
        if (n < 4) continue;
        for (bool inverse : {false, true}) {
          try {
            if (const int s = real_stage(n, f64, inverse, cap); s > kStraightStageMax)
              bad.push_back("rfft " + tag + ": " + std::to_string(s));
          } catch (const std::exception& e) {
            bad.push_back("rfft " + tag + (inverse ? " inverse" : "") + " has no route: " + e.what());
          }
        }
        if (bad.size() > 20) break;
      }
  EXPECT_TRUE(bad.empty()) << bad.size() << " lengths, the first: " << (bad.empty() ? "" : bad.front())
                           << (bad.size() > 1 ? ", " + bad[1] : "");
}

TEST(StageBound, EveryFrameLengthOfTheStftFamilyStaysWithinTheBound) {
  std::vector<std::string> bad;
  for (int cap : {kSmallCap, kLargeCap})
    for (Dtype dt : {Dtype::F32, Dtype::F64})
      for (int n_fft = 2; n_fft <= 8192; ++n_fft) {
        if ((n_fft & (n_fft - 1)) == 0) continue;  // power-of-two cores: radices of at most 16
        const codegen::Spec s =
            codegen::plan_mixed(dt, n_fft, n_fft / 4 + 1, n_fft / 2, 4 * n_fft, 5, codegen::OutMode::Complex, 1e-10,
                                dt, cap);
        int stage = 0;
        if (s.core == codegen::Core::Mixed)
          stage = inplace_stage(s.fft_len());
        else if (n_fft % 2 == 0)
          stage = std::max(batched_stage(s.n1), batched_stage(s.n2));
        else
          stage = real_stage(n_fft, dt == Dtype::F64, false, cap);
        if (stage > kStraightStageMax)
          bad.push_back(std::to_string(n_fft) + " cap " + std::to_string(cap) + ": " + std::to_string(stage));
      }
  EXPECT_TRUE(bad.empty()) << bad.size() << " lengths, the first: " << (bad.empty() ? "" : bad.front());
}

// The batched FFT of a staged frame route: the half-length complex FFT for
// even n_fft, the real FFT for odd n_fft. Throws when it has no route.
int staged_stage(int n_fft, bool f64, bool inverse, int cap) {
  return n_fft % 2 ? real_stage(n_fft, f64, inverse, cap) : complex_stage(n_fft / 2, f64, cap);
}

TEST(StageBound, EveryFrameLengthOfTheRunsAndDriversHasARoute) {
  using codegen::OutMode;
  std::vector<std::string> bad;
  for (int cap : {kSmallCap, kMidCap, kLargeCap})
    for (Dtype dt : {Dtype::F32, Dtype::F64})
      for (bool driver : {false, true})  // numpy-level run, raw driver (the Bluestein reroute)
        for (int n = 2; n <= 8192 && bad.size() < 20; ++n) {
          const bool f64 = dt == Dtype::F64;
          const std::string tag = std::to_string(n) + (f64 ? " f64" : " f32") + " cap " + std::to_string(cap) +
                                  (driver ? " driver" : " run");
          const int hop = n / 4 + 1, pad = n / 2, len = 4 * n, nf = 5;
          auto check = [&](const char* op, bool staged, int64_t shared, bool inverse) {
            if (!staged) {
              if (shared > cap) bad.push_back(std::string(op) + " " + tag + ": fused needs " + std::to_string(shared));
              return;
            }
            try {
              if (const int st = staged_stage(n, f64, inverse, cap); st > kStraightStageMax)
                bad.push_back(std::string(op) + " " + tag + ": staged stage " + std::to_string(st));
            } catch (const std::exception& e) {
              bad.push_back(std::string(op) + " " + tag + ": staged FFT has no route: " + e.what());
            }
          };
          const codegen::Spec s = stft_route_plan(dt, dt, n, hop, pad, len, nf, OutMode::Complex, 1e-10, cap, driver);
          check("stft", s.core == codegen::Core::FourStep, s.shared_bytes64(), false);
          for (OutMode mode : {OutMode::Power, OutMode::DB}) {
            const MelRoute m = mel_route(dt, dt, n, hop, pad, len, nf, mode, 1e-10, 40, 2, cap, driver);
            check("mel", m.staged, m.shared, false);
          }
          check("istft", istft_takes_staged(n, dt, cap, driver), codegen::istft_frames_shared_bytes(n, dt), true);
        }
  EXPECT_TRUE(bad.empty()) << bad.size() << " cases, the first: " << (bad.empty() ? "" : bad.front())
                           << (bad.size() > 1 ? ", " + bad[1] : "");
}
