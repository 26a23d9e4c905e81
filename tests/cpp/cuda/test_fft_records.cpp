// The per-thread launch records of the complex FFT driver on the stand-in:
// a repeated call neither routes nor generates, another thread routes once
// for itself, each device keeps its own record, and a record launched while
// another device's context is current makes its own context current.
#include <gtest/gtest.h>

#include <complex>
#include <thread>
#include <vector>

#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/gen_count.h"

using namespace orvane::cuda;

namespace {

constexpr int kN = 4096;  // a register-kernel length in float

struct Rows {
  CUdeviceptr x = 0, y = 0;
  explicit Rows(int dev) {
    ensure_context(dev);
    std::vector<std::complex<float>> h(2 * kN, {0.f, 0.f});
    h[0] = h[kN] = {1.f, 0.f};  // impulses: every bin is 1
    ORVANE_CHECK(cuMemAlloc(&x, h.size() * sizeof(h[0])));
    ORVANE_CHECK(cuMemAlloc(&y, h.size() * sizeof(h[0])));
    ORVANE_CHECK(cuMemcpyHtoD(x, h.data(), h.size() * sizeof(h[0])));
  }
  void expect_ones() const {
    std::vector<std::complex<float>> h(2 * kN);
    ORVANE_CHECK(cuMemcpyDtoH(h.data(), y, h.size() * sizeof(h[0])));
    for (const auto& v : h) {
      ASSERT_NEAR(v.real(), 1.f, 1e-5f);
      ASSERT_NEAR(v.imag(), 0.f, 1e-5f);
    }
  }
};

CUcontext current() {
  CUcontext c = nullptr;
  ORVANE_CHECK(cuCtxGetCurrent(&c));
  return c;
}

TEST(FftRecords, HitsSkipRoutingAndGeneration) {
  Rows r(0);
  fft_raw_t<float>(r.x, r.y, 2, kN, false, false, 0, 0);
  const uint64_t routed = fft_routed_calls(), gens = fft_generator_calls().load();
  fft_raw_t<float>(r.x, r.y, 2, kN, false, false, 0, 0);
  ORVANE_CHECK(cuCtxSynchronize());
  EXPECT_EQ(fft_routed_calls(), routed);
  EXPECT_EQ(fft_generator_calls().load(), gens);
  r.expect_ones();
  // Another thread routes once for itself; the kernel cache answers it.
  std::thread t([&] {
    ensure_context(0);
    fft_raw_t<float>(r.x, r.y, 2, kN, false, false, 0, 0);
    fft_raw_t<float>(r.x, r.y, 2, kN, false, false, 0, 0);
  });
  t.join();
  EXPECT_EQ(fft_routed_calls(), routed + 1);
  EXPECT_EQ(fft_generator_calls().load(), gens);
}

TEST(FftRecords, EachDeviceKeepsItsOwnRecordAndContext) {
  Rows r0(0), r1(1);
  const CUcontext c0 = (ensure_context(0), current());
  const CUcontext c1 = (ensure_context(1), current());
  ASSERT_NE(c0, c1);
  fft_raw_t<float>(r1.x, r1.y, 2, kN, true, false, 1, 0);
  ensure_context(0);
  fft_raw_t<float>(r0.x, r0.y, 2, kN, true, false, 0, 0);  // a record of device 0
  const uint64_t routed = fft_routed_calls();
  // Device 1 current, a device-0 call: its record switches to device 0.
  ensure_context(1);
  fft_raw_t<float>(r0.x, r0.y, 2, kN, true, false, 0, 0);
  EXPECT_EQ(current(), c0);
  ORVANE_CHECK(cuCtxSynchronize());
  // And the other way round.
  fft_raw_t<float>(r1.x, r1.y, 2, kN, true, false, 1, 0);
  EXPECT_EQ(current(), c1);
  ORVANE_CHECK(cuCtxSynchronize());
  EXPECT_EQ(fft_routed_calls(), routed);
  // The inverse of an impulse is 1/N everywhere: scale back and check.
  std::vector<std::complex<float>> h(2 * kN);
  for (CUdeviceptr y : {r0.y, r1.y}) {
    ORVANE_CHECK(cuMemcpyDtoH(h.data(), y, h.size() * sizeof(h[0])));
    for (const auto& v : h) ASSERT_NEAR(v.real() * kN, 1.f, 1e-4f);
  }
}

}  // namespace
