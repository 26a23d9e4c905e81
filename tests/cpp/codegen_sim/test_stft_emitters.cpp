// Every text the STFT emitters produce compiles with the real NVRTC for the
// gate architectures: the fused kernel over each core, output mode, output
// and input type, window kind and frames per block, and the element-wise
// kernels of the staged route.  The kernel contracts other code relies on
// (name, parameter order, launch bound, header line) are checked as text.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/fft/ept16_core.h"
#include "codegen/ops/frames.h"
#include "codegen/ops/stft.h"
#include "codegen/spec.h"
#include "nvrtc_gate.h"

using namespace orvane::codegen;

namespace {

const CudaBackend cuda;

// One fused kernel to plan and compile. A zero in ept, fpb or core_override leaves that choice to
// the planner.
struct FusedCase {
  const char* name;
  Dtype dt, in, out;
  OutMode mode;
  int win_kind, n_fft, hop, pad, ept, fpb, core_override;
  // The core the plan must arrive at. It keeps a case from quietly compiling another core's text
  // after a change in the planner.
  Core expect;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& o, const FusedCase& c) { return o << c.name; }

// In the last number of a row 1 forces CooleyTukey, 2 Warp and 3 Ept16. Rows with 0 also pin the
// planner's own choice: in F32, 512 and 1024 go to Warp, while 2048 and up go to Ept16.
const FusedCase kFused[] = {
    {"ct_f32_table_complex", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 0, 256, 64, 128, 0, 0, 1,
     Core::CooleyTukey},
    {"ct_f64_hann_db", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::DB, 1, 128, 32, 64, 0, 2, 0, Core::CooleyTukey},
    {"ct_f16_hamming_power", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Power, 2, 64, 16, 32, 0, 0, 0,
     Core::CooleyTukey},
    {"warp_f32_blackman_mag_vec", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Magnitude, 3, 512, 128, 256, 0, 0, 0,
     Core::Warp},
    {"warp_f32_in16_out16_db", Dtype::F32, Dtype::F16, Dtype::F16, OutMode::DB, 1, 1024, 255, 512, 16, 1, 0,
     Core::Warp},
    {"warp_f16_table_complex", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Complex, 0, 256, 64, 0, 4, 0, 2,
     Core::Warp},
    {"warp_f16_hann_mag", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Magnitude, 1, 64, 16, 32, 1, 0, 2, Core::Warp},
    {"warp_f32_out64_power", Dtype::F32, Dtype::F32, Dtype::F64, OutMode::Power, 2, 512, 100, 256, 0, 2, 0,
     Core::Warp},
    {"ept16_f32_hann_complex_vec", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 1, 2048, 512, 1024, 0, 0, 0,
     Core::Ept16},
    {"ept16_f32_table_db_oddhop", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::DB, 0, 4096, 333, 2048, 0, 0, 0,
     Core::Ept16},
    {"ept16_f64_table_power", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Power, 0, 1024, 256, 512, 0, 0, 3,
     Core::Ept16},
    {"ept16_f64_mag_out16", Dtype::F64, Dtype::F64, Dtype::F16, OutMode::Magnitude, 0, 512, 128, 256, 0, 0, 3,
     Core::Ept16},
    {"ept16_f16_blackman_complex", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Complex, 3, 2048, 512, 1024, 0, 0, 3,
     Core::Ept16},
    {"ept16_f32_in16_hamming_mag", Dtype::F32, Dtype::F16, Dtype::F32, OutMode::Magnitude, 2, 8192, 2048, 4096, 0, 0,
     0, Core::Ept16},
};

class FusedGate : public ::testing::TestWithParam<FusedCase> {};

TEST_P(FusedGate, CompilesForEveryArch) {
  std::string why;
  // Without a usable NVRTC the case is skipped with the reason, so the text checks further down do
  // not run either.
  if (!orvane::testing::nvrtc_gate_ready(&why)) GTEST_SKIP() << why;
  const FusedCase& c = GetParam();
  // The signal length and the 30 frames are just plausible planner input. Nothing is launched
  // here, so they need not agree with each other.
  Spec s = plan(c.dt, c.n_fft, c.hop, c.pad, 10 * c.n_fft, 30, c.ept, c.fpb, c.mode, 1e-10, 0, c.core_override,
                c.out, 0);
  // The input type and the window kind are not arguments of plan, so they are set on the finished
  // spec and must be in place before emit_stft reads it.
  s.in_dtype = c.in;
  s.win_kind = c.win_kind;
  ASSERT_EQ(s.core, c.expect);
  const std::string src = emit_stft(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  const char* cname = c.expect == Core::Warp ? "warp" : c.expect == Core::Ept16 ? "ept16" : "ct";
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the text begins with this header line. EPT, TPF and FPB are taken from the spec, which ties
  // the header to what was planned.
  EXPECT_EQ(src.rfind("// orvane fft_r2c<" + std::to_string(c.n_fft) + ", EPT<" + std::to_string(s.ept) + ">, TPF<" +
                          std::to_string(s.tpf) + ">, FPB<" + std::to_string(s.fpb) + ">> core=" + cname + "\n",
                      0),
            0u);
  // The bound in the text must be the block size the spec reports, because callers launch with
  // s.block().
  const std::string sig = cuda.kernel_prefix() + cuda.launch_bounds(s.block()) + " orvane_stft(";
  EXPECT_NE(src.find(sig), std::string::npos);
  // Kernel arguments are passed by position, so swapped pointers would still launch and read the
  // wrong buffers. The searched pieces start at the asterisk because the element types of y, out
  // and win change with the case.
  EXPECT_NE(src.find("* __restrict__ y, "), std::string::npos);
  EXPECT_NE(src.find("* __restrict__ out, const cplx* __restrict__ tw, const "), std::string::npos);
  EXPECT_NE(src.find("* __restrict__ win, int NFRAMES, int SIG_LEN) {\n  extern __shared__ cplx sh_all[];\n"),
            std::string::npos);
  // The newline in the pattern makes the number match in full; without it a wanted 12 would also
  // be found in a line that defines 128.
  EXPECT_EQ(src.find("#define TWN " + std::to_string(s.twn_shared()) + "\n") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(Cases, FusedGate, ::testing::ValuesIn(kFused),
                         [](const auto& info) { return std::string(info.param.name); });

// Mixed-radix lengths, even (half-length transform and recombination) and
// odd (two frames per transform), in each precision; they need the
// shared-memory Stockham passes and skip while those are not built in.
struct MixedCase {
  const char* name;
  Dtype dt, in, out;
  OutMode mode;
  int win_kind, n_fft, hop, pad;
};

std::ostream& operator<<(std::ostream& o, const MixedCase& c) { return o << c.name; }

// An even length is transformed at half its size, so 194 leaves the prime 97 and 400 leaves 200.
// The odd lengths stay whole: 441 is 3*3*7*7, 51 is 3*17, and 17 and 97 are prime.
const MixedCase kMixed[] = {
    {"even_f32_hann_complex", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 1, 400, 160, 200},
    {"even_f64_table_db_rader", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::DB, 0, 194, 50, 97},
    {"even_f16_power", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Power, 2, 2000, 500, 1000},
    {"even_f32_in16_mag", Dtype::F32, Dtype::F16, Dtype::F16, OutMode::Magnitude, 3, 96, 24, 0},
    {"odd_f32_hann_complex", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 1, 441, 100, 220},
    {"odd_f64_table_power_rader", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Power, 0, 17, 4, 8},
    {"odd_f64_mag_51", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Magnitude, 0, 51, 13, 0},
    {"odd_f16_db", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::DB, 2, 97, 97, 48},
};

class MixedGate : public ::testing::TestWithParam<MixedCase> {};

TEST_P(MixedGate, CompilesForEveryArch) {
  std::string why;
  if (!orvane::testing::nvrtc_gate_ready(&why)) GTEST_SKIP() << why;
  const MixedCase& c = GetParam();
  // plan_mixed takes no overrides for ept, fpb or core. As with the fused cases, the input type
  // and window kind are filled in afterwards.
  Spec s = plan_mixed(c.dt, c.n_fft, c.hop, c.pad, 10 * c.n_fft, 30, c.mode, 1e-10, c.out, 0);
  s.in_dtype = c.in;
  s.win_kind = c.win_kind;
  ASSERT_EQ(s.core, Core::Mixed);
  std::string src;
  try {
    src = emit_stft(s, cuda);
  } catch (const std::logic_error& e) {
    // Just this one message turns into a skip. std::invalid_argument derives from
    // std::logic_error, so a refused spec lands here too, and the bare throw passes it on with its
    // own type so that the test fails.
    if (std::string(e.what()).find("is not built into this tree") != std::string::npos)
      GTEST_SKIP() << e.what();
    throw;
  }
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  // The header line of the power-of-two cores must be absent from a mixed kernel.
  EXPECT_EQ(src.find("// orvane fft_r2c"), std::string::npos);
  // The bound is s.tpf itself, the threads of one frame, where the fused cores are checked against
  // s.block().
  EXPECT_NE(src.find(cuda.launch_bounds(s.tpf) + " orvane_stft("), std::string::npos);
  EXPECT_NE(src.find("int NFRAMES, int SIG_LEN) {\n  extern __shared__ cplx sh_all[];\n"), std::string::npos);
  // Odd frames one per block, never two in one transform.
  EXPECT_EQ(src.find("int fA = blockIdx.x;") != std::string::npos, c.n_fft % 2 == 1);
  EXPECT_EQ(src.find("fB"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixedGate, ::testing::ValuesIn(kMixed),
                         [](const auto& info) { return std::string(info.param.name); });

// A length of 65536 is planned as FourStep, which emit_stft must refuse and not turn into a
// kernel. The message is compared in full because it carries the split: 128 * 256 = 32768, half of
// the length.
TEST(FusedEmitter, FourStepIsRefusedWithItsSplit) {
  Spec s = plan(Dtype::F32, 1 << 16, 256, 0, 1 << 20, 10, 0, 0, OutMode::Complex, 1e-10, 0, 0, Dtype::F32, 0);
  ASSERT_EQ(s.core, Core::FourStep);
  try {
    emit_stft(s, cuda);
    // Reached only if emit_stft returned normally, which would otherwise let the test pass without
    // any refusal.
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "stft: FourStep core must route to the staged path (n1=128 n2=256)");
  }
}

TEST(FusedEmitter, Ept16DoubleReadsNoTableForItsStages) {
  // The stage twiddles exp(-2 pi i k / N) are computed in double: the
  // kernel's table holds the half-length twiddles and recombination angles.
  Spec s = plan(Dtype::F64, 1024, 256, 512, 8192, 30, 0, 0, OutMode::Complex, 1e-10, 0, 3, Dtype::F64, 0);
  ASSERT_EQ(s.core, Core::Ept16);
  const std::string src = emit_stft(s, cuda);
  // This is the form a table read takes in the stage code; its absence together with a sincos call
  // shows that the stage twiddles are computed.
  EXPECT_EQ(src.find("tw[("), std::string::npos);
  EXPECT_NE(src.find("sincos("), std::string::npos);
  // The real length 1024 runs a 512-point complex transform with radices 8, 8, 8. Ls is the
  // product of the radices already done, so it is 8 at stage 1 and 64 at stage 2.
  EXPECT_NE(src.find("// EPT16 stage 1: radix-8 (Ls=8)"), std::string::npos);
  EXPECT_NE(src.find("// EPT16 stage 2: radix-8 (Ls=64)"), std::string::npos);
}

// The lengths here are those of the complex transform, half of n_fft. The radices are 16 or 8,
// larger ones first, and multiply to n. Since 16*16*16 is only 4096, 8192 needs a fourth pass:
// 16*8*8*8.
TEST(FusedEmitter, Ept16Schedules) {
  const struct {
    int n;
    std::vector<int> sched;
  } cases[] = {{1024, {16, 8, 8}}, {2048, {16, 16, 8}}, {4096, {16, 16, 16}}, {8192, {16, 8, 8, 8}},
               {512, {8, 8, 8}}};
  for (const auto& c : cases) EXPECT_EQ(ept16_schedule(c.n), c.sched) << c.n;
}

// With hop 128 a 32-bit frame*128 overflows from frame 16777216 on, and 2*SIG_LEN from a length of
// 2^30. No test signal is that long, so the casts are checked in the text, for each of the three
// cores.
TEST(FusedEmitter, ReflectionIndicesAreFormedIn64Bits) {
  for (int core : {1, 2, 3}) {
    Spec s = plan(Dtype::F32, 512, 128, 256, 8192, 30, 0, 0, OutMode::Complex, 1e-10, 0, core, Dtype::F32, 0);
    const std::string src = emit_stft(s, cuda);
    EXPECT_NE(src.find("refl((I64)frame*128 + "), std::string::npos) << core;
    EXPECT_EQ(src.find("refl(frame*"), std::string::npos) << core;
    EXPECT_NE(src.find("(2*(I64)SIG_LEN - 2 + PAD)"), std::string::npos);
  }
}

// One case drives three separate emitters. io serves as the input or output type of whichever
// emitter is called, and mode matters to the spectrum kernel alone.
struct EltCase {
  const char* name;
  Dtype dt, io;
  OutMode mode;
  // The two meanings do not interact: emit_stft_frames takes it as the first, emit_mel_reduce as
  // the second.
  bool flag;  // complex frames / dB mel
};

std::ostream& operator<<(std::ostream& o, const EltCase& c) { return o << c.name; }

const EltCase kElt[] = {
    {"f32", Dtype::F32, Dtype::F32, OutMode::Complex, false},
    {"f64_cplx", Dtype::F64, Dtype::F64, OutMode::Magnitude, true},
    {"f32_half", Dtype::F32, Dtype::F16, OutMode::DB, false},
    {"f64_half_power", Dtype::F64, Dtype::F16, OutMode::Power, true},
    {"f32_mag", Dtype::F32, Dtype::F32, OutMode::Magnitude, true},
    {"f64_db", Dtype::F64, Dtype::F64, OutMode::DB, false},
    {"f32_half_complex", Dtype::F32, Dtype::F16, OutMode::Complex, true},
};

class StagedGate : public ::testing::TestWithParam<EltCase> {};

TEST_P(StagedGate, FramesModeAndMelReductionCompile) {
  std::string why;
  if (!orvane::testing::nvrtc_gate_ready(&why)) GTEST_SKIP() << why;
  const EltCase& c = GetParam();
  const std::string frames = emit_stft_frames(400, 160, 200, 256, c.dt, cuda, c.io, c.flag);
  EXPECT_EQ(orvane::testing::nvrtc_gate(frames), "");
  EXPECT_NE(frames.find(" orvane_frames("), std::string::npos);
  // The trailing 64-bit row0 is part of the contract with the launching code, for the frames
  // kernel here and the mel kernel below.
  EXPECT_NE(frames.find("int NFRAMES, int SIG_LEN, I64 row0) {"), std::string::npos);
  // The cast sits on t, before the multiplication by the hop, so the product itself is formed in
  // 64 bits.
  EXPECT_NE(frames.find("refl((I64)t * 160 + j)"), std::string::npos);
  const std::string smode = emit_spectrum_mode(401, 256, c.dt, cuda, c.mode, c.io, 1e-10, 0);
  EXPECT_EQ(orvane::testing::nvrtc_gate(smode), "");
  EXPECT_NE(smode.find(" orvane_smode(const cplx* __restrict__ z, "), std::string::npos);
  // EPS must be defined exactly when the mode is DB. Either spelling of the same number is
  // accepted, so the check does not depend on how the emitter formats a double.
  EXPECT_EQ(smode.find("#define EPS 1.0000000000000000e-10\n") != std::string::npos ||
                smode.find("#define EPS 1e-10\n") != std::string::npos,
            c.mode == OutMode::DB);
  const std::string mel = emit_mel_reduce(201, 40, 256, c.dt, cuda, c.flag, 1e-10, c.io);
  EXPECT_EQ(orvane::testing::nvrtc_gate(mel), "");
  EXPECT_NE(mel.find(", I64 row0) {"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagedGate, ::testing::ValuesIn(kElt),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StagedKeys, FramesKeysOfStftAndMelShareOneFieldOrder) {
  // Field order n_fft, hop, pad, compute, input: different sources never
  // share a key.
  EXPECT_EQ(frames_route_key(5, 3, 1, Dtype::F32, Dtype::F16), "cfsframes_5_3_1_1_0");
  // The two requests are chosen to collide if callers disagreed on the order. The second has pad
  // 0, compute 1 and input 1; written backwards that gives 1_1_0, the tail of the first key.
  EXPECT_NE(frames_route_key(5, 3, 1, Dtype::F32, Dtype::F16), frames_route_key(5, 3, 0, Dtype::F32, Dtype::F32));
  // The two sources really do differ, so a shared key would hand one caller the kernel of the
  // other.
  EXPECT_EQ(emit_stft_frames(5, 3, 1, 256, Dtype::F32, cuda, Dtype::F16, false) ==
                emit_stft_frames(5, 3, 0, 256, Dtype::F32, cuda, Dtype::F32, false),
            false);
}

}  // namespace
