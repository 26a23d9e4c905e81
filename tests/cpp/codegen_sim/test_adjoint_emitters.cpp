// Every text the STFT-family gradient emitters produce compiles with the real
// NVRTC for the gate architectures: even and odd n_fft (with a Rader prime
// factor), slot writes and atomic overlap-add, each output mode, float and
// double, table and analytic windows.  The contracts the drivers rely on
// (kernel names, parameter order, launch bounds, the shared offsets indexed)
// are checked as text.
#include <gtest/gtest.h>

#include <string>

#include "codegen/backend.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/ops/adjoint_stages.h"
#include "codegen/ops/istft_adjoint.h"
#include "codegen/ops/stft_adjoint.h"
#include "codegen/spec.h"
#include "nvrtc_gate.h"

using namespace orvane::codegen;

namespace {

// Each parameterized test turns one case into a Spec, has an emitter write kernel text for the
// shared backend, and expects the NVRTC gate to return an empty string for it. The same text is
// then searched for fragments that must be present, or present only for certain modes, so most
// checks compare two booleans and fail in both directions. No test here launches a kernel. The
// last test leaves the case table aside and compares shared-memory sizes with the row layout.
const CudaBackend cuda;

// One row of the case table. In the rows below win_kind 0 goes with the names that say table, and
// 1, 2 and 3 with hann, hamming and blackman. The flag det selects the text without atomicAdd.
struct AdjCase {
  const char* name;
  Dtype dt;
  int n_fft, hop, pad, win_kind;
  bool det;
  OutMode mode;
};

// GoogleTest finds this operator by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the raw bytes of the struct, pointer included.
std::ostream& operator<<(std::ostream& o, const AdjCase& c) { return o << c.name; }

// All three types are set to the case's one type, so no conversion between input, compute and
// output types is exercised here. Fields not assigned keep the Spec defaults.
Spec spec_of(const AdjCase& c) {
  Spec s;
  s.dtype = s.in_dtype = s.out_dtype = c.dt;
  s.n_fft = c.n_fft;
  s.hop = c.hop;
  s.pad = c.pad;
  s.win_kind = c.win_kind;
  s.deterministic = c.det;
  s.out_mode = c.mode;
  // The mode and chain tests search for this value as the literal 1e-10, so a change here must be
  // made there too.
  s.eps = 1e-10;
  return s;
}

// Several hops do not divide the length (15 by 4, 34 by 9, 45 by 11), and one row has no padding.
// The names double as test names, so they must stay unique and use only letters, digits and
// underscores.
const AdjCase kCases[] = {
    {"f32_even_table_atomic_mag", Dtype::F32, 16, 4, 8, 0, false, OutMode::Magnitude},
    {"f64_even_table_det_power", Dtype::F64, 512, 128, 256, 0, true, OutMode::Power},
    {"f32_odd_hann_det_db", Dtype::F32, 15, 4, 7, 1, true, OutMode::DB},
    {"f64_rader34_atomic_db", Dtype::F64, 34, 8, 0, 0, false, OutMode::DB},
    {"f32_rader34_hamming_det_power", Dtype::F32, 34, 9, 17, 2, true, OutMode::Power},
    {"f64_odd_det_mag", Dtype::F64, 45, 11, 22, 0, true, OutMode::Magnitude},
    {"f32_big_blackman_atomic_mag", Dtype::F32, 1024, 256, 512, 3, false, OutMode::Magnitude},
    {"f32_tiny_det_power", Dtype::F32, 8, 2, 4, 0, true, OutMode::Power},
};

class AdjointText : public ::testing::TestWithParam<AdjCase> {};

TEST_P(AdjointText, ComplexAdjointAndCropCompile) {
  const AdjCase& c = GetParam();
  const Spec s = spec_of(c);
  const std::string src = emit_stft_adjoint(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  const std::string sc = c.dt == Dtype::F64 ? "double" : "float";
  // The parameter list is matched as one string because a launch passes arguments by position.
  // Swapping two parameters of the same type would still compile and only go wrong at run time.
  EXPECT_NE(src.find(cuda.launch_bounds(adjoint_tpf(c.n_fft)) + " stft_adjoint(const cplx* __restrict__ gX, " + sc +
                     "* __restrict__ graw, const " + sc + "* __restrict__ win, const cplx* __restrict__ twg, int NF, "
                     "I64 out_len, I64 sb, I64 sk, I64 st) {"),
            std::string::npos);
  // Both directions are checked: atomicAdd must appear when det is false and must be absent when
  // it is true.
  EXPECT_EQ(src.find("atomicAdd") != std::string::npos, !c.det);
  // The crop reads graw, the buffer the adjoint writes, which is why it is const in this signature
  // and not in the one above.
  const std::string crop = emit_stft_adjoint_crop(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(crop), "");
  EXPECT_NE(crop.find(" stft_adjoint_crop(const " + sc + "* __restrict__ graw, " + sc +
                      "* __restrict__ gx, int L, int PAD, int NF, I64 out_len) {"),
            std::string::npos);
}

TEST_P(AdjointText, ModeAdjointCompilesWithItsFactor) {
  const AdjCase& c = GetParam();
  const Spec s = spec_of(c);
  const std::string src = emit_stft_adjoint_mode(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  EXPECT_NE(src.find(" stft_adjoint_mode("), std::string::npos);
  // This tail differs from the complex adjoint's by SIG_LEN, which sits between NF and out_len.
  EXPECT_NE(src.find("int NF, int SIG_LEN, I64 out_len, I64 sb, I64 sk, I64 st) {"), std::string::npos);
  // The spectrum area starts behind the padded transform row and its Rader
  // scratch: the offset the driver sizes the launch with.
  EXPECT_NE(src.find("TG cplx* Xs = sh_all + " + std::to_string(adjoint_extra_offset(c.n_fft)) + ";"),
            std::string::npos);
  // Both functions must agree, or the spectrum area would overlap the row's scratch or leave a gap
  // the launch does not count.
  EXPECT_EQ(adjoint_extra_offset(c.n_fft), mixed_row_layout(c.n_fft).stride);
  // The constant is 20/ln 10, the derivative factor of 20 log10, so it belongs in the dB text
  // alone.
  EXPECT_EQ(src.find("8.6858896380650368") != std::string::npos, c.mode == OutMode::DB);
  // The trailing colon shows that the division by the magnitude sits in a conditional expression,
  // with another value for the remaining case.
  EXPECT_EQ(src.find("gk/mag : ") != std::string::npos, c.mode == OutMode::Magnitude);
  // The newline is part of the match, so a longer literal that merely starts with 1e-10 does not
  // pass.
  EXPECT_NE(src.find("#define EPS 1e-10\n"), std::string::npos);
  Spec odd = s;
  odd.eps = 1.234567e-10;  // 17 significant digits, never six
  EXPECT_NE(emit_stft_adjoint_mode(odd, cuda).find("#define EPS 1.2345669999999999e-10\n"), std::string::npos);
}

TEST_P(AdjointText, InverseAdjointCompiles) {
  const AdjCase& c = GetParam();
  const Spec s = spec_of(c);
  const std::string pre = emit_istft_adjoint_pre(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(pre), "");
  EXPECT_NE(pre.find(" istft_adjoint_pre("), std::string::npos);
  const std::string src = emit_istft_adjoint(s, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  EXPECT_NE(src.find(cuda.launch_bounds(adjoint_tpf(c.n_fft)) + " istft_adjoint("), std::string::npos);
  // For even n_fft the last bin is its own mirror, like bin 0: with 16 there are 9 bins and bin 8
  // stands alone. With 15 there are 8 bins and bin 7 mirrors to bin 8, so only bin 0 is special
  // and the two-sided test must be absent.
  EXPECT_EQ(src.find("int edge = (k == 0) || (k == NB-1);") != std::string::npos, c.n_fft % 2 == 0);
}

TEST_P(AdjointText, StagedKernelsCompile) {
  const AdjCase& c = GetParam();
  const int n = c.n_fft;
  const std::string pack = emit_adjoint_pack(n, 256, c.dt, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(pack), "");
  EXPECT_NE(pack.find(" orvane_gadjpack(const cplx* __restrict__ gX, cplx* __restrict__ z, int NF, I64 sb, I64 sk, "
                      "I64 st, I64 row0) {"),
            std::string::npos);
  const std::string chain = emit_adjoint_chain(n, 256, c.dt, cuda, c.mode, 1e-10);
  EXPECT_EQ(orvane::testing::nvrtc_gate(chain), "");
  EXPECT_NE(chain.find(" orvane_gchain("), std::string::npos);
  // Unlike the fused mode adjoint, which defines EPS in each mode, the chain kernel defines it for
  // dB only.
  EXPECT_EQ(chain.find("#define EPS 1e-10\n") != std::string::npos, c.mode == OutMode::DB);
  EXPECT_EQ(chain.find("8.6858896380650368") != std::string::npos, c.mode == OutMode::DB);
  EXPECT_EQ(chain.find("(m > (") != std::string::npos, c.mode == OutMode::Magnitude);
  const std::string wreal = emit_adjoint_wreal(n, 256, c.dt, cuda);
  EXPECT_EQ(orvane::testing::nvrtc_gate(wreal), "");
  EXPECT_NE(wreal.find(" orvane_gwreal("), std::string::npos);
  for (bool cplx_out : {false, true}) {
    const std::string g = emit_istft_adjoint_gather(n, 256, c.dt, cuda, cplx_out);
    EXPECT_EQ(orvane::testing::nvrtc_gate(g), "");
    EXPECT_NE(g.find(" orvane_giadjgather("), std::string::npos);
  }
  // Pitch 0 selects the half-spectrum row width. For n = 16 the text must index with row * 9 at
  // pitch 0 and with row * 16 at pitch n.
  for (int pitch : {0, n}) {
    const std::string st = emit_istft_adjoint_store(n, 256, c.dt, cuda, pitch);
    EXPECT_EQ(orvane::testing::nvrtc_gate(st), "");
    EXPECT_NE(st.find("cplx c = spec[row * " + std::to_string(pitch ? pitch : n / 2 + 1) + " + k];"),
              std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjointText, ::testing::ValuesIn(kCases),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(AdjointShared, BytesCoverRowScratchAndExtra) {
  // 34 = 2 * 17: a Rader prime above 13 adds its scratch behind the data.
  for (int n : {16, 34, 45, 512}) {
    // A complex double takes 16 bytes and a complex float 8. For n = 34 the extra n / 2 + 1 = 18
    // elements add 144 bytes in float.
    const std::int64_t row = mixed_row_layout(n).stride;
    EXPECT_EQ(adjoint_shared_bytes(n, Dtype::F64, 0), row * 16);
    EXPECT_EQ(adjoint_shared_bytes(n, Dtype::F32, n / 2 + 1), (row + n / 2 + 1) * 8);
  }
  // This makes sure the loop above really included a length whose stride holds scratch as well as
  // data.
  EXPECT_GT(mixed_row_layout(34).scratch, 0);
}

}  // namespace
