// Routing of the batched complex FFT as a pure function: the route keys and
// launch shapes other code relies on, the size rules at their edges, and the
// planners of the Bluestein and four-step paths.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/fft/four_step.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/fft_route.h"
#include "cuda/raw/four_step_plan.h"

using namespace orvane::cuda;
using orvane::codegen::Dtype;

namespace {

// Byte capacities that sit on different sides of the same row size: 16384 complex floats take
// 131072 bytes, which is above kSim but below kLarge.
constexpr int64_t kSmall = 49152, kSim = 101376, kLarge = 232448;

// Fills in the fields the tests vary and leaves the others, such as in_place and align, at their
// defaults.
FftRoute route(int N, bool dbl, bool half, bool inv, int64_t cap, FftSwitches sw = {}) {
  FftRouteIn in;
  in.N = N;
  in.dbl = dbl;
  in.half_io = half;
  in.inverse = inv;
  in.cap = cap;
  return fft_route(in, sw);
}

struct KeyCase {
  int N;
  bool dbl, half, inv;
  int64_t cap;
  FftKind kind;
  const char* key;
  // Zero means the case does not check that value.
  unsigned block, shared;
};

class RouteKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(RouteKeys, KeyAndShape) {
  const KeyCase& c = GetParam();
  const FftRoute r = route(c.N, c.dbl, c.half, c.inv, c.cap);
  // The kinds are compared as integers, so a failure prints plain numbers.
  EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
  EXPECT_EQ(r.key, c.key);
  if (c.block) {
    EXPECT_EQ(r.block, c.block);
  }
  if (c.shared) {
    EXPECT_EQ(r.shared, c.shared);
  }
}

// For the one-row register and pair kernels, block is N divided by the number after e: 4096 / 8 =
// 512 and 8192 / 32 = 256. The shared size of the pair kernels is 4 * block * (e + 1) + 128, so
// 1024 gives 4 * 64 * 17 + 128 = 4480 bytes. In the keys, 2 marks double, 1 float and 0 half data,
// while f and i give the direction.
INSTANTIATE_TEST_SUITE_P(
    Table, RouteKeys,
    ::testing::Values(
        KeyCase{64, true, false, false, kSim, FftKind::Ept, "ceptfft_64_2_2_f_4", 32, 8 * 9 * 4 * 16},
        KeyCase{64, false, false, false, kSim, FftKind::Ept, "ceptfft_64_1_1_f_4", 32, 8 * 9 * 4 * 8},
        KeyCase{121, true, false, true, kSim, FftKind::Ept, "ceptfft_121_2_2_i_8", 88, 0},
        KeyCase{169, true, false, false, kSim, FftKind::Ept, "ceptfft_169_2_2_f_12", 156, 0},
        KeyCase{4096, true, false, false, kSim, FftKind::Regs, "cregfft_4096_2_2_f_1w4096e8p", 512,
                8 * (512 * 9 + 32)},
        KeyCase{8192, true, false, false, kSim, FftKind::Regs, "cregfft_8192_2_2_f_1w8192e8p", 1024,
                8 * (1024 * 9 + 32)},
        KeyCase{8192, false, false, false, kSim, FftKind::Regs, "cregfft_8192_1_1_f_1w8192e32p", 256,
                4 * (256 * 33 + 32)},
        KeyCase{96, false, false, false, kSim, FftKind::Regs, "cregfft_96_1_1_f_8w96e12p", 64, 0},
        KeyCase{1024, false, true, false, kSim, FftKind::Pair, "cpair16_1024e16", 64, 4480},
        KeyCase{512, false, true, false, kSim, FftKind::Pair, "cpair16_512e16", 32, 2304},
        KeyCase{4096, false, true, false, kSim, FftKind::Pair, "cpair16_4096e32", 128, 4 * 128 * 33 + 128},
        KeyCase{2048, false, true, true, kSim, FftKind::Regs, "cregfft_2048_1_0_i_1w2048e16p", 128, 0},
        KeyCase{1024, false, false, false, kSim, FftKind::Mixed, "cfft_1024_1_1_f_128x1_n", 0, 0},
        KeyCase{720, true, false, false, kSim, FftKind::Mixed, "cfft_720_2_2_f_45x2_n", 90, 720 * 2 * 16},
        KeyCase{343, true, false, false, kSim, FftKind::Ept3, "cept3_343_2_2_f_6", 294, 6 * 343 * 16},
        KeyCase{1009, false, false, false, kSim, FftKind::Bluestein, "cblue_1009_2048_1_f_128x1", 0, 0},
        KeyCase{1009, false, true, false, kSim, FftKind::Bluestein, "cgbpre_1009_2048_1_0_0_f", 0, 0},
        KeyCase{65536, true, false, false, kSmall, FftKind::FourStep, "cfs1v2_65536_2_22_f_4x128", 0, 0}));

// 1200 has the factors 16, 3 and 25; np_regs_schedule also declines it for bounds 5 to 12 further
// down.
TEST(FftRoute, WorkedMixedKeyOfDouble1200) {
  const FftRoute r = route(1200, true, false, false, kSim);
  EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(FftKind::Mixed));
  EXPECT_EQ(r.key, "cfft_1200_2_2_f_150x1_n");
}

// Each pair of checks changes one input, the precision or the capacity, so a moved threshold shows
// up as a changed kind. EXPECT_NE is used where the point is just that the four-step path is not
// taken.
TEST(FftRoute, SizeEdges) {
  // Power-of-two four-step cuts differ by precision.
  EXPECT_EQ(static_cast<int>(route(16384, true, false, false, kLarge).kind), static_cast<int>(FftKind::FourStep));
  EXPECT_NE(static_cast<int>(route(16384, false, false, false, kLarge).kind),
            static_cast<int>(FftKind::FourStep));
  // The float mixed row of 16384 needs 131072 bytes: four-step below that,
  // with half I/O as well; a row that fits stays single-kernel.
  EXPECT_EQ(static_cast<int>(route(16384, false, false, false, kSim).kind), static_cast<int>(FftKind::FourStep));
  // Half I/O does not shrink the row held in shared memory, which is why the result matches the
  // line above.
  EXPECT_EQ(static_cast<int>(route(16384, false, true, false, kSim).kind), static_cast<int>(FftKind::FourStep));
  EXPECT_EQ(static_cast<int>(route(16384, false, true, false, kLarge).kind), static_cast<int>(FftKind::Mixed));
  // A long non-power-of-two length stays single-kernel where its row fits.
  EXPECT_NE(static_cast<int>(route(9000, false, false, false, kLarge).kind),
            static_cast<int>(FftKind::FourStep));
  // 9000 complex floats take 72000 bytes: more than the 49152 of kSmall and well within the 232448
  // of kLarge.
  EXPECT_EQ(static_cast<int>(route(9000, false, false, false, kSmall).kind), static_cast<int>(FftKind::FourStep));
  // 37 stays native, 41 is Bluestein.
  EXPECT_NE(static_cast<int>(route(37, false, false, false, kSim).kind), static_cast<int>(FftKind::Bluestein));
  EXPECT_EQ(static_cast<int>(route(41, false, false, false, kSim).kind), static_cast<int>(FftKind::Bluestein));
  // 2048 in float: mixed radix without half I/O.
  EXPECT_EQ(static_cast<int>(route(2048, false, false, false, kSim).kind), static_cast<int>(FftKind::Mixed));
  // The double register kernel of 8192 does not fit a small device: mixed
  // radix does not either, so four-step.
  EXPECT_EQ(static_cast<int>(route(8192, true, false, false, 65536).kind), static_cast<int>(FftKind::FourStep));
}

TEST(FftRoute, SwitchesOfTheRegisterKernels) {
  FftSwitches sw;
  sw.no_regs = true;
  // A forced value wins over no_regs, since the route below is expected to be Regs although both
  // are set.
  sw.force_regs = 16;
  const FftRoute r = route(1024, false, false, false, kSim, sw);
  EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(FftKind::Regs));
  EXPECT_EQ(r.ept, 16);
  FftSwitches off;
  off.no_regs = true;
  // With the register kernels off, 4096 moves to mixed radix; its row of 32768 bytes fits within
  // kSim.
  EXPECT_EQ(static_cast<int>(route(4096, false, false, false, kSim, off).kind), static_cast<int>(FftKind::Mixed));
  // A forced value that does not divide N is not used.
  FftSwitches bad;
  // 1024 / 24 is not a whole number. The request is dropped without an error, and the length gets
  // the kind it has with no switches.
  bad.force_regs = 24;
  EXPECT_EQ(static_cast<int>(route(1024, false, false, false, kSim, bad).kind), static_cast<int>(FftKind::Mixed));
}

TEST(FftRoute, MemoKeyFields) {
  // The length starts at bit 20, the device at bit 4 and the data type at bit 2, where F16 is 0
  // and F32 is 1. The two flags take the lowest two bits. A change of layout must keep these
  // fields from overlapping, or two different calls would share a record.
  EXPECT_EQ(fft_memo_key(1024, 1, Dtype::F16, true, true), (1024ull << 20) | (1ull << 4) | 0 | 2 | 1);
  EXPECT_EQ(fft_memo_key(96, 0, Dtype::F32, false, false), (96ull << 20) | (1ull << 2));
  EXPECT_NE(fft_memo_key(96, 0, Dtype::F32, false, false), fft_memo_key(96, 1, Dtype::F32, false, false));
}

// Input bounds lo and hi for E, then the expected E and radices. In each case the radices multiply
// to N, the first one equals E, and the others divide E.
struct SchedCase {
  int N, lo, hi, E;
  std::vector<int> rad;
};

TEST(FftRoute, RegisterScheduleOfOtherLengths) {
  // For 96 within 5 to 12 the result is 12, although 6 and 8 also divide 96. For 384 the bounds
  // decide: 6 to 6 forces a 6 followed by six 2s, while 8 to 25 allows 24, 8, 2.
  const SchedCase cases[] = {{96, 5, 12, 12, {12, 4, 2}},      {384, 6, 6, 6, {6, 2, 2, 2, 2, 2, 2}},
                             {625, 5, 12, 5, {5, 5, 5, 5}},    {1000, 5, 12, 10, {10, 10, 10}},
                             {96, 12, 12, 12, {12, 4, 2}},     {384, 8, 25, 24, {24, 8, 2}}};
  for (const auto& c : cases) {
    std::vector<int> rad;
    int E = 0;
    // Fatal on failure, because rad and E would not hold a schedule to compare.
    ASSERT_TRUE(np_regs_schedule(c.N, c.lo, c.hi, rad, E)) << c.N;
    EXPECT_EQ(E, c.E) << c.N;
    EXPECT_EQ(rad, c.rad) << c.N;
  }
  // Starts from recognisable values: a failed search must leave both outputs as they were, so a
  // caller can keep a schedule it already had.
  std::vector<int> rad{7};
  int E = 3;
  EXPECT_FALSE(np_regs_schedule(1200, 5, 12, rad, E));
  EXPECT_EQ(E, 3);
  EXPECT_EQ(rad, std::vector<int>{7});
}

TEST(Bluestein, GateAndPaddedLength) {
  EXPECT_FALSE(bluestein_gpu_gate(1024));
  EXPECT_FALSE(bluestein_gpu_gate(37));
  EXPECT_TRUE(bluestein_gpu_gate(41));
  EXPECT_TRUE(bluestein_gpu_gate(97));
  EXPECT_FALSE(bluestein_gpu_gate(1000));
  EXPECT_TRUE(bluestein_gpu_gate(4099));
  // Even lengths count too: 1018 = 2 * 509 passes the gate because of its large prime, while 1000
  // has no prime factor above 5.
  EXPECT_TRUE(bluestein_gpu_gate(2 * 509));
  EXPECT_FALSE(real_fft_bluestein_ok(3));
  EXPECT_TRUE(real_fft_bluestein_ok(41));
  // The padded length is the power of two that holds 2n - 1 points, with a floor of 16: 41 needs
  // 81 and gets 128, 5 needs 9 and gets 16, and 1 also gets 16.
  EXPECT_EQ(bluestein_gpu_M(41), 128);
  EXPECT_EQ(bluestein_gpu_M(5), 16);
  EXPECT_EQ(bluestein_gpu_M(1), 16);
}

TEST(Bluestein, PlanKeysAndFit) {
  // A double prime above 8192 pads to 32768, whose row exceeds any device.
  const BluesteinPlan d = bluestein_plan(8209, false, Dtype::F64, Dtype::F64, 0, kLarge, false);
  // 32768 points of 16 bytes are already 524288 bytes, against 232448 in kLarge, so the work is
  // split over three kernels with a key each.
  EXPECT_TRUE(d.global);
  EXPECT_EQ(d.key, "cgbpre_8209_32768_2_2_0_f");
  EXPECT_EQ(d.key_mul, "cgbmul_32768_2");
  EXPECT_EQ(d.key_post, "cgbpost_8209_32768_2_2_0_f");
  const BluesteinPlan f = bluestein_plan(97, true, Dtype::F32, Dtype::F32, 0, kSim, false);
  EXPECT_FALSE(f.global);
  EXPECT_EQ(f.key, "cblue_97_256_1_i_16x1");
  // 97 needs 193 points and pads to 256. The row then counts 273 elements of 8 bytes, 2184 in all,
  // so one kernel is enough.
  EXPECT_EQ(f.shared, (256 + 16 + 1) * 8);
  // The in-place kernel is a key of its own.
  EXPECT_EQ(bluestein_plan(97, true, Dtype::F32, Dtype::F32, 0, kSim, true).key, "cblue_97_256_1_i_16x1_ip");
  // 2305 elements of 16 bytes, 36880 in all; a double complex value is twice the size of a float
  // one.
  EXPECT_EQ(bluestein_row_bytes(2048, Dtype::F64), (2048 + 256 + 1) * 16);
}

TEST(FourStep, SplitsTilesAndKeys) {
  const FourStepPlan a = four_step_plan(65536, Dtype::F64, kSmall, Dtype::F64, Dtype::F64, false, true);
  // The two factors multiply back to the length: 256 * 256 = 65536.
  EXPECT_EQ(a.n1, 256);
  EXPECT_EQ(a.n2, 256);
  EXPECT_EQ(a.T1, 4);
  EXPECT_EQ(a.T2, 4);
  EXPECT_EQ(a.tpf1, 128);
  // The expected size is built from the generator's own element count, times 16 bytes per double
  // complex value, so plan and kernel text must agree on it.
  EXPECT_EQ(a.s1, orvane::codegen::factor_shared_elems(4, 256) * 16);
  EXPECT_EQ(a.key1, "cfs1v2_65536_2_22_f_4x128");
  EXPECT_EQ(a.key2, "cfs2v2_65536_2_22_f_4x128");
  const FourStepPlan b = four_step_plan(1 << 20, Dtype::F64, kLarge, Dtype::F64, Dtype::F64, false, true);
  EXPECT_EQ(b.n1, 1024);
  // Four lines of 1024 double complex values take 65536 bytes, which kLarge holds but kSmall does
  // not.
  EXPECT_EQ(b.T1, 4);
  EXPECT_EQ(b.tpf1, 512);
  const FourStepPlan c = four_step_plan(1 << 20, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, false, true);
  // In float the same four lines take 32768 bytes and fit within kSmall.
  EXPECT_EQ(c.T1, 4);
  EXPECT_EQ(c.tpf1, 256);
  const FourStepPlan h = four_step_plan(65536, Dtype::F64, kSmall, Dtype::F16, Dtype::F64, false, true);
  // Half input changes just the first digit of the I/O pair, from 22 to 02; the working precision
  // before it stays 2.
  EXPECT_EQ(h.key1, "cfs1v2_65536_2_02_f_4x128");
  // Misaligned rows take a key (and scalar text) of their own.
  EXPECT_EQ(four_step_plan(65536, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, true, false).key1.substr(0, 23),
            "cfs1v2_65536_1_11_i_16x");
  // The two calls differ in their last argument alone, so the alignment by itself must change the
  // key. Otherwise aligned and misaligned rows would share one cached kernel.
  EXPECT_NE(four_step_plan(65536, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, true, false).key1,
            four_step_plan(65536, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, true, true).key1);
  // 2p with p prime: only on a large double device.
  EXPECT_THROW(four_step_plan(2 * 8209, Dtype::F64, kSmall, Dtype::F64, Dtype::F64, false, true),
               std::invalid_argument);
  EXPECT_THROW(four_step_plan(2 * 8209, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, false, true),
               std::invalid_argument);
  const FourStepPlan p = four_step_plan(2 * 8209, Dtype::F64, kLarge, Dtype::F64, Dtype::F64, false, true);
  // The split is 2 by 8209, as the prime cannot be divided further, and the tile shrinks to a
  // single line.
  EXPECT_EQ(p.n1, 2);
  EXPECT_EQ(p.T1, 1);
  EXPECT_EQ(p.tpf1, 1024);
  // 3072 double complex values alone fill the 49152 bytes of kSmall, so a 3072 by 3072 split
  // leaves no room for anything else.
  EXPECT_THROW(four_step_plan(3072 * 3072, Dtype::F64, kSmall, Dtype::F64, Dtype::F64, false, true),
               std::invalid_argument);
  // 2, 3 and 8191 are primes and 1 has no factors, so there is no split into two factors above 1;
  // the planner throws instead of returning a degenerate plan.
  for (int n : {3, 2, 1, 8191})
    EXPECT_THROW(four_step_plan(n, Dtype::F32, kSmall, Dtype::F32, Dtype::F32, false, true),
                 std::invalid_argument);
}

}  // namespace

namespace {

TEST(FftRoute, InPlaceAndAlignmentSelectTheirOwnKernels) {
  FftRouteIn in;
  in.N = 1024;
  in.cap = kSim;
  // The key without options is the baseline; each option below must add its own suffix to it.
  const std::string plain = fft_route(in, {}).key;
  in.in_place = true;
  EXPECT_EQ(fft_route(in, {}).key, plain + "_ip");
  // Cleared so that the next check sees the effect of the alignment alone.
  in.in_place = false;
  in.align = 8;
  EXPECT_EQ(fft_route(in, {}).key, plain + "_a8");
  // The alignment of 8 set above still applies here, yet the expected key for 64 carries the _ip
  // suffix and no _a8.
  in.N = 64;
  in.in_place = true;
  EXPECT_EQ(fft_route(in, {}).key, "ceptfft_64_1_1_f_4_ip");
  EXPECT_NE(fft_memo_key(64, 0, Dtype::F32, false, false, true), fft_memo_key(64, 0, Dtype::F32, false, false));
  EXPECT_NE(fft_memo_key(64, 0, Dtype::F32, false, false, false, 8), fft_memo_key(64, 0, Dtype::F32, false, false));
  // An alignment of 16 is the default, so naming it must give the same record as leaving it out.
  EXPECT_EQ(fft_memo_key(64, 0, Dtype::F32, false, false, false, 16), fft_memo_key(64, 0, Dtype::F32, false, false));
}

}  // namespace

namespace {

// Covers the short end, including n = 1, where a block or batch size computed by division could
// drop to zero. Both must stay at least 1 for the launch to do any work.
TEST(FftRoute, TinyLengthsTakeTheMixedKernel) {
  for (int n : {1, 2, 3, 8, 12, 15, 17}) {
    const FftRoute r = route(n, false, false, false, kSim);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(FftKind::Mixed)) << n;
    EXPECT_GE(r.block, 1u) << n;
    EXPECT_GE(r.rpb, 1) << n;
  }
}

}  // namespace
