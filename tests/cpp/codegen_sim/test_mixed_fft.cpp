// The shared-memory mixed-radix FFT kernel and its stages: every text
// compiles with the real NVRTC for each gate architecture and, run on the
// CUDA stand-in, equals a long-double direct DFT. The case table reaches each
// radix, the cooperative Rader pass with and without the device table and
// with more groups than threads, the direct prime pass, every load and store
// form (16-byte, element and component, half I/O), surplus rows, in place.
// The same table runs under several opt-in shared-memory limits and shared
// padding switches (see the test registrations): a case runs exactly when
// its shared bytes fit the device's limit, and the stand-in's guard page
// after the launch's shared size catches any access past those bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/mixed_stages.h"
#include "codegen/fft/rader_coop.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"
#include "dsp/twiddles.h"
#include "mixed_fixtures.h"
#include "nvrtc_gate.h"
#include "sim_run.h"

using namespace orvane::codegen;
using namespace mixed_test;

namespace {

// Trial division up to the square root; 0, 1 and negatives count as not prime. The pass test uses
// it to pick which inverse radices bring a scale factor.
bool is_prime(int q) {
  if (q < 2) return false;
  for (int d = 2; d * d <= q; ++d)
    if (q % d == 0) return false;
  return true;
}

// Largest shared memory a block may opt in to, in bytes. A failed query marks the test as failed
// but does not stop it, and the function then returns the initial 0.
int device_optin() {
  CUdevice d;
  int v = 0;
  EXPECT_EQ(cuDeviceGet(&d, 0), CUDA_SUCCESS);
  EXPECT_EQ(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, d), CUDA_SUCCESS);
  return v;
}

// The logarithm follows the growth of rounding error with the number of passes and is held at 1 or
// more, so N = 1, where log2 is 0, still gets a usable bound. N = 1024 in float allows 1e-6 * 10 =
// 1e-5. Half storage takes a flat 4e-3 whatever the arithmetic type, as its rounding outweighs the
// rest.
double tol_for(Dtype dt, Dtype io, int N) {
  const double lg = std::max(1.0, std::log2(static_cast<double>(N)));
  if (io == Dtype::F16) return 4e-3;
  return dt == Dtype::F64 ? 1e-13 * lg : 1e-6 * lg;
}

// The double-precision device table of a length-N kernel: N twiddles, then
// the Rader region of the schedule's prime above 13.
std::vector<unsigned char> f64_table(int N) {
  // The Rader prime goes in with N because both parts sit in one array: kernels reach the second
  // part through an offset of N, as in the expected text (tw + 272)[ for N = 272.
  const auto t = orvane::full_twiddles<double>(N, rader_prime_of(N));
  // 16 bytes is one complex double, so the buffer is a plain byte image of the table, ready for
  // upload.
  std::vector<unsigned char> b(t.size() * 16);
  std::memcpy(b.data(), t.data(), b.size());
  return b;
}

// Every 16-byte copy of a text must land on a 16-byte aligned shared
// address: recomputed here from the row stride and the SHP macro's meaning.
void expect_async_destinations_aligned(const std::string& src, int N, Dtype dt, int rpb) {
  // A text without asynchronous copies has no destinations to check.
  if (src.find("cp.async") == std::string::npos) return;
  const int stride = mixed_row_layout(N).stride, cb = cbytes_of(dt);
  // The padding is read from the generated text, not from the switch, so the check follows the
  // macro the kernel really uses. Padded, index 15 stays 15 and index 16 becomes 17.
  const bool pad = src.find("#define SHP(i) ((i)+((i)>>4))") != std::string::npos;
  auto shp = [&](long long i) { return pad ? i + (i >> 4) : i; };
  // A complex float has 8 bytes, so one 16-byte copy carries two elements and starts at even
  // indices; a complex double fills a copy alone.
  const int step = dt == Dtype::F32 ? 2 : 1;
  // A padded float text longer than 16 elements would fail in row 0 at i = 16: SHP gives 17, and
  // 17 * 8 = 136 leaves 8 modulo 16. A failed assertion leaves only this helper, and the calling
  // test goes on.
  for (int row = 0; row < rpb; ++row)
    for (int i = 0; i < N; i += step)
      ASSERT_EQ(((row * static_cast<long long>(stride) + shp(i)) * cb) % 16, 0)
          << "row " << row << " element " << i;
}

// One row drives both the generator and the launch. The expected texts tie it to a code path, so a
// change of emitter choice shows up even when the numbers stay right.
struct Case {
  const char* name;
  int N;
  Dtype dt, io;
  bool inverse;
  // Each of the two is overridden on its own; a zero keeps the value that fft_shape chose for it.
  int tpf, rpb;  // 0: the plain-kernel shape of fft_shape
  // Need not be a multiple of the rows per block; the last block then has slots without a row.
  int nrows;
  bool inplace;
  int offset;   // bytes by which x and out are moved off 16-byte alignment
  bool direct;  // ORVANE_RADER_DIRECT set at generation
  const char* must;      // '|'-separated texts the kernel holds (unpadded layout)
  const char* must_not;  // '|'-separated texts it must not hold
};

// Lets the test framework print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

constexpr Dtype F16 = Dtype::F16, F32 = Dtype::F32, F64 = Dtype::F64;

// Thread counts are pinned only where the path depends on them. N = 1088 has 1088 / 17 = 64 groups
// for 32 threads, so each thread handles two; N = 272 on 48 threads does not divide evenly. A new
// row needs a unique name of letters, digits and underscores, because the name becomes part of the
// test name.
const Case kCases[] = {
    // Loads, stores and directions.
    {"n12_f32_fwd_async_vec", 12, F32, F32, false, 0, 0, 3, false, 0, false, "cp.async.cg|#else|make_float4", ""},
    {"n12_f32_inv_vec_conj", 12, F32, F32, true, 0, 0, 3, false, 0, false, "cmk(t.x, -t.y)|INVSC", "cp.async"},
    {"n15_f32_fwd_elem", 15, F32, F32, false, 0, 0, 2, false, 0, false, "iot v = xb[i]", "float4"},
    {"n15_f32_inv_elem_inplace", 15, F32, F32, true, 0, 0, 2, true, 0, false, "-(r.y * INVSC)", "__restrict__ x"},
    {"n12_f32_align8_elem", 12, F32, F32, false, 0, 0, 3, false, 8, false, "iot v = xb[i]", "float4|cp.async"},
    {"n12_f32_inv_align4_component", 12, F32, F32, true, 0, 0, 3, false, 4, false, "xs[2 * i + 1]|os[2 * i]",
     "float4|cp.async|iot v"},
    {"n34_f64_fwd_async_table_rader", 34, F64, F64, false, 0, 0, 3, false, 0, false,
     "cp.async.cg|(tw + 34)[|cooperative Rader P=17", ""},
    {"n34_f64_align8_component", 34, F64, F64, false, 0, 0, 2, false, 8, false, "xs[2 * i]", "cp.async|xb[i]"},
    {"n90_h16_f32_fwd_elem", 90, F32, F16, false, 0, 0, 2, false, 0, false, "__floats2half2_rn|iot v = xb[i]",
     "float4"},
    {"n100_h16_f32_inv_vec", 100, F32, F16, true, 0, 0, 3, false, 0, false, "const iot* hp|((float4*)(out", ""},
    {"n100_h16_f32_align4_elem", 100, F32, F16, false, 0, 0, 2, false, 4, false, "iot v = xb[i]", "float4"},
    {"n100_h16_f32_inv_align2_component", 100, F32, F16, true, 0, 0, 2, false, 2, false,
     "const __half* xs|__float2half_rn", "float4"},
    {"n256_h16_f64_fwd_vec", 256, F64, F16, false, 0, 0, 2, false, 0, false, "const iot* hp", ""},
    {"n1000_h16_f32_inv_inplace", 1000, F32, F16, true, 0, 0, 2, true, 0, false, "const iot* x,", "__restrict__ x"},
    // Radices and schedules.
    {"n64_f32_fwd_rpb4_surplus_rows", 64, F32, F32, false, 0, 0, 5, false, 0, false, "in-place radix-8 (Ls=8)", ""},
    {"n96_f64_inv", 96, F64, F64, true, 0, 0, 2, false, 0, false, "", "cp.async"},
    {"n121_f64_fwd", 121, F64, F64, false, 0, 0, 2, false, 0, false, "in-place radix-11 (Ls=11)", ""},
    {"n169_f32_inv", 169, F32, F32, true, 0, 0, 2, false, 0, false, "in-place radix-13 (Ls=13)", ""},
    {"n289_f32_fwd_prime_square_leftover", 289, F32, F32, false, 0, 0, 2, false, 0, false, "in-place radix-17 (Ls=17)",
     "cooperative|radix-289"},
    {"n323_f64_inv_two_prime_leftover", 323, F64, F64, true, 0, 0, 2, false, 0, false, "in-place radix-19 (Ls=17)", ""},
    {"n343_f64_fwd", 343, F64, F64, false, 0, 0, 2, false, 0, false, "in-place radix-7 (Ls=49)", ""},
    {"n441_f32_inv", 441, F32, F32, true, 0, 0, 2, false, 0, false, "in-place radix-9", ""},
    {"n512_f32_fwd", 512, F32, F32, false, 0, 0, 3, false, 0, false, "", ""},
    {"n625_f64_inv", 625, F64, F64, true, 0, 0, 2, false, 0, false, "in-place radix-5 (Ls=125)", ""},
    {"n720_f32_fwd_inplace", 720, F32, F32, false, 0, 0, 2, true, 0, false, "", ""},
    {"n1024_f64_fwd_inplace", 1024, F64, F64, false, 0, 0, 2, true, 0, false, "", "__restrict__ out"},
    {"n1200_f64_fwd", 1200, F64, F64, false, 0, 0, 2, false, 0, false, "in-place radix-3 (Ls=400)", ""},
    {"n1331_f32_inv", 1331, F32, F32, true, 0, 0, 2, false, 0, false, "", ""},
    {"n2048_f32_fwd", 2048, F32, F32, false, 0, 0, 2, false, 0, false, "", ""},
    {"n4096_h16_f32_fwd", 4096, F32, F16, false, 0, 0, 2, false, 0, false, "", ""},
    {"n4608_f64_inv", 4608, F64, F64, true, 0, 0, 2, false, 0, false, "", ""},
    {"n8192_f32_fwd", 8192, F32, F32, false, 0, 0, 2, false, 0, false, "", ""},
    // Prime radices above 13.
    {"n17_f32_fwd_rader_tableless", 17, F32, F32, false, 0, 0, 3, false, 0, false, "cooperative Rader P=17 (B=1|gk1 ",
     "(tw + |rtab"},
    {"n17_f64_inv_rader_table", 17, F64, F64, true, 0, 0, 2, false, 0, false, "(tw + 17)[", ""},
    {"n97_f32_fwd_rader", 97, F32, F32, false, 0, 0, 2, false, 0, false, "P=97 (B=1 x FFT-96)|static const cplx rtab", "gk1 "},
    {"n272_f64_inv_rader_table", 272, F64, F64, true, 0, 0, 2, false, 0, false, "(tw + 272)[32 + rk - 1]", ""},
    {"n272_f32_fwd_rader_tableless", 272, F32, F32, false, 0, 0, 2, false, 0, false, "P=17 (B=16", "(tw + "},
    {"n272_f32_fwd_direct_ragged_slots", 272, F32, F32, false, 48, 1, 2, false, 0, true,
     "cooperative direct radix-17 prime (Ls=16)", "cooperative Rader"},
    {"n34_f64_inv_direct", 34, F64, F64, true, 0, 0, 2, false, 0, true, "cooperative direct radix-17", ""},
    {"n194_f32_fwd_direct_long_prime_loop", 194, F32, F32, false, 0, 0, 2, false, 0, true,
     "cooperative direct radix-97 prime (Ls=2)|for (int da", ""},
    {"n1088_f64_fwd_rader_table_groups_above_tpf", 1088, F64, F64, false, 32, 1, 2, false, 0, false,
     "P=17 (B=64|for (int t = tid; t < 64; t += TPF)|(tw + 1088)[", ""},
    {"n1088_f32_inv_rader_tableless_groups_above_tpf", 1088, F32, F32, true, 32, 1, 2, false, 0, false,
     "P=17 (B=64|for (int t = tid; t < 64; t += TPF)", "(tw + "},
    {"n1009_f32_fwd_rader_const_region", 1009, F32, F32, false, 0, 0, 2, false, 0, false,
     "P=1009|static const cplx rtab", "gk1 "},
    {"n8191_f32_fwd_rader_const_region", 8191, F32, F32, false, 0, 0, 1, false, 0, false, "P=8191", ""},
    {"n1009_f64_inv_rader_table", 1009, F64, F64, true, 0, 0, 2, false, 0, false, "(tw + 1009)[", ""},
    {"n8704_f32_fwd_rader_512_groups", 8704, F32, F32, false, 0, 0, 2, false, 0, false,
     "P=17 (B=512|for (int t = tid; t < 512; t += TPF)", ""},
    // The longest straight-line stages the bound allows, and what lies beyond
    // it: a leftover 59 * 61 as two in-place primes, Rader inner transforms
    // of 366 = 2 3 61 and 708 = 4 3 59, primes 67, 71 and 179 in loops or
    // Rader passes.
    {"n3599_f32_fwd_leftover_59_61", 3599, F32, F32, false, 0, 0, 2, false, 0, false,
     "in-place radix-59 (Ls=1)|in-place radix-61 (Ls=59)", "cooperative|radix-3599"},
    {"n3599_h16_f32_inv_leftover_59_61", 3599, F32, F16, true, 0, 0, 2, false, 0, false, "in-place radix-61 (Ls=59)", ""},
    {"n709_f64_inv_rader_inner_59", 709, F64, F64, true, 0, 0, 2, false, 0, false, "batched radix-59 (L=708", ""},
    {"n4757_f32_inv_leftover_67_71_loops", 4757, F32, F32, true, 0, 0, 1, false, 0, false,
     "cooperative direct radix-67 prime (Ls=1)|cooperative direct radix-71 prime (Ls=67)",
     "in-place radix-67|in-place radix-71|cooperative Rader"},
    {"n359_f64_fwd_rader_inner_loop_179", 359, F64, F64, false, 0, 0, 2, false, 0, false,
     "batched direct radix-179 (L=358, Ls=2)", ""},
};

class MixedFft : public test_kernels::OnDevice, public ::testing::WithParamInterface<Case> {};

// Cuts at each bar: "a|b" gives two pieces, and a trailing bar adds none. Two adjacent bars would
// give an empty piece, which a search finds in every text, so a must_not list holding one could
// not pass.
std::vector<std::string> split(const char* s) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = s; *p; ++p) {
    if (*p == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Generates the text, checks its wording and alignment, compiles it, and only then asks whether it
// fits the device. A case too large to launch is therefore still tested as text.
TEST_P(MixedFft, CompilesEverywhereAndMatchesDirectDft) {
  const Case& c = GetParam();
  const CudaBackend be;
  int tpf = 0, rpb = 0;
  fft_shape(c.N, tpf, rpb);
  if (c.tpf) tpf = c.tpf;
  if (c.rpb) rpb = c.rpb;
  // The storage type that packs the input, unpacks the output and sets the tolerance. The emitter
  // and the key receive the case's own c.io.
  const Dtype io = mixed_io_type(c.dt, c.io);

  // Counts real numbers, two per complex element: 3 rows of 12 make 72.
  const size_t count = static_cast<size_t>(c.nrows) * c.N * 2;
  const std::vector<unsigned char> hx = pack(noise(count, c.N * 7 + c.nrows), io);
  Dev dx(hx, c.offset);
  // All-ones bytes read as NaN in half, float and double, so an element the kernel never wrote
  // cannot pass for a plausible result.
  Dev dout(std::vector<unsigned char>(hx.size(), 0xff), c.offset);
  const CUdeviceptr px = dx.p, pout = c.inplace ? dx.p : dout.p;
  // Taken from the actual addresses, so the text is generated for exactly the pointers it is
  // launched with.
  const int align = pointer_align(px, pout);

  // The variable belongs to the whole process. It must cover both the source and the key, which
  // have to describe the same kernel, and it is removed before the first check so that later cases
  // do not inherit it.
  if (c.direct) setenv("ORVANE_RADER_DIRECT", "0", 1);
  const std::string src = emit_mixed_fft(c.N, factorize(c.N), c.dt, tpf, be, c.inverse, rpb, c.io, align, c.inplace);
  const std::string key = mixed_fft_key(c.N, c.dt, c.io, c.inverse, tpf, rpb, align, c.inplace);
  if (c.direct) unsetenv("ORVANE_RADER_DIRECT");
  // The direct and the Rader form of one shape are different kernels, so their keys must differ
  // too.
  EXPECT_EQ(key.find("_rd") != std::string::npos, c.direct) << key;

  // Either padding switch can alter the index expressions and layout the listed texts quote, so
  // the wording is compared only with both off. The compile and numeric checks below apply in
  // every configuration.
  if (!use_mixed_bank_pad() && !rader_pad_on()) {
    for (const std::string& s : split(c.must)) EXPECT_NE(src.find(s), std::string::npos) << "missing: " << s;
    for (const std::string& s : split(c.must_not)) EXPECT_EQ(src.find(s), std::string::npos) << "present: " << s;
  }
  // A pointer not known to be 16-byte aligned is never accessed 16 bytes wide.
  if (align < 16) {
    EXPECT_EQ(src.find("float4"), std::string::npos);
    EXPECT_EQ(src.find("cp.async"), std::string::npos);
  }
  expect_async_destinations_aligned(src, c.N, c.dt, rpb);
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");

  // The same byte count decides whether the case runs and sizes the launch, so an underestimate
  // here shows up as an access past the end of shared memory.
  const std::int64_t smem = mixed_fft_shared_bytes(c.N, c.dt, rpb);
  if (!mixed_fft_fits(c.N, c.dt, rpb, device_optin()))
    GTEST_SKIP() << smem << " shared bytes do not fit this device's opt-in limit " << device_optin();

  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch(), &mod, "orvane_fft");
  ASSERT_NE(f, nullptr);
  // Float kernels compute their twiddles: they get no table at all.
  const std::vector<unsigned char> ht = c.dt == F64 ? f64_table(c.N) : std::vector<unsigned char>(16, 0);
  test_kernels::DevMem dtw(ht);
  // Float kernels receive a null table pointer, so one that still read its table argument would
  // not find valid data there. The 16-byte buffer above only keeps the allocation from being
  // empty.
  CUdeviceptr ptw = c.dt == F64 ? dtw.p : 0;
  CUdeviceptr ax = px, ao = pout;
  int nrows = c.nrows;
  // The driver takes the address of each argument, in the order of the kernel's parameters: input,
  // output, table, row count. The variables must stay alive until the launch has read them.
  void* args[] = {&ax, &ao, &ptw, &nrows};
  // Rounded up so that a partly filled last block is launched: 5 rows at 4 per block give (5 + 3)
  // / 4 = 2 blocks. The kernel gets nrows to know where the real rows end.
  const unsigned grid = static_cast<unsigned>((c.nrows + rpb - 1) / rpb);
  ASSERT_EQ(launch(f, grid, tpf * rpb, static_cast<int>(smem), args), CUDA_SUCCESS);
  const std::vector<unsigned char> hout = c.inplace ? dx.get() : dout.get();
  cuModuleUnload(mod);

  // The reference starts from the packed bytes, not from the original noise, so rounding the input
  // to half or float is not charged to the kernel.
  const std::vector<double> xin = unpack(hx.data(), count, io);
  const std::vector<double> got = unpack(hout.data(), count, io);
  const double tol = tol_for(c.dt, io, c.N);
  for (int row = 0; row < c.nrows; ++row) {
    const size_t o = static_cast<size_t>(row) * c.N * 2;
    // The full kernel's inverse carries the whole 1/N, prime factors included, unlike the bare
    // passes tested further down.
    const auto ref = direct_dft(&xin[o], c.N, c.inverse, c.inverse ? 1.0L / c.N : 1.0L);
    EXPECT_LE(rel_err(&got[o], ref), tol) << "row " << row;
  }
}

// The case name becomes the test name, so a single case can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, MixedFft, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The stages on their own, in a wrapper kernel: one sequence (or B
// interleaved sequences) per block, loaded into shared memory, transformed,
// stored.

std::string stage_kernel(Dtype dt, int tpf, int smem_len, const std::string& body_load, const std::string& body,
                         const std::string& body_store) {
  // The helpers and macros come first because the bodies refer to cplx, TPF, SHP and RSP. RSP is
  // the identity here, so batched sequences lie in shared memory without padding.
  const CudaBackend be;
  std::string s = be.headers(dt) + emit_cplx_helpers(be, dt) + "#define TPF " + std::to_string(tpf) + "\n" +
                  shp_def() + "#define RSP(i) (i)\n";
  // The bodies rely on the names declared here: x, out, sh and tid. The shared array has no size
  // in the text; the launch supplies it, which is why smem_len is not used.
  s += be.kernel_prefix() + " __launch_bounds__(" + std::to_string(tpf) + ") orvane_stages(" + be.in_ptr("cplx") +
       " x, " + be.out_ptr("cplx") + " out) {\n  extern __shared__ cplx sh[];\n  int tid = threadIdx.x;\n";
  (void)smem_len;
  return s + body_load + body + body_store + "}\n";
}

// Both vectors hold interleaved real and imaginary parts. The output stays empty when the kernel
// could not be loaded.
struct StageRun {
  std::vector<double> in, out;
};

// Fatal assertions need a void function, so failures here are recorded without stopping and a
// missing kernel returns early. Callers must compare the sizes of in and out before indexing the
// result. elems counts complex elements per block, smem_entries complex slots per block.
StageRun run_stage(const std::string& src, Dtype dt, int tpf, int blocks, size_t elems, int smem_entries,
                   const std::string& arch) {
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");
  StageRun r;
  r.in = noise(2 * elems * blocks, elems + tpf);
  const std::vector<unsigned char> hx = pack(r.in, dt);
  // Replaces the noise by its value after rounding to dt, so that the reference transform sees
  // what the kernel sees.
  r.in = unpack(hx.data(), r.in.size(), dt);
  Dev dx(hx, 0), dout(std::vector<unsigned char>(hx.size(), 0xff), 0);
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch, &mod, "orvane_stages");
  EXPECT_NE(f, nullptr);
  if (!f) return r;
  CUdeviceptr a = dx.p, b = dout.p;
  void* args[] = {&a, &b};
  EXPECT_EQ(launch(f, blocks, tpf, smem_entries * cbytes_of(dt), args), CUDA_SUCCESS);
  const auto h = dout.get();
  r.out = unpack(h.data(), r.in.size(), dt);
  cuModuleUnload(mod);
  return r;
}

struct PassCase {
  const char* name;
  int M;
  // The radices in pass order; their product must be M, and an empty list stands for M = 1.
  std::vector<int> sched;
  Dtype dt;
  bool inverse;
  int tpf;
};

std::ostream& operator<<(std::ostream& o, const PassCase& c) { return o << c.name; }

class StockhamPasses : public test_kernels::OnDevice, public ::testing::WithParamInterface<PassCase> {};

// An inverse pass scales by 1/r for each composite radix and not for primes.
TEST_P(StockhamPasses, WholeScheduleEqualsDirectDft) {
  const PassCase& c = GetParam();
  const CudaBackend be;
  Builder b(c.dt, be);
  const int M = c.M, blocks = 2;
  // Thread tid handles tid, tid + TPF, tid + 2 TPF and so on, which covers every element even when
  // TPF does not divide M. Each $ is filled by the next argument in order.
  b.range("i", "tid", std::to_string(M), "TPF",
          [&](const std::string& i) { b.f("sh[SHP($)] = x[blockIdx.x * $ + $];", i, M, i); });
  // The passes read elements that other threads loaded, so all loads must finish first.
  b.barrier();
  const std::string load = b.str();
  Builder p(c.dt, be);
  const std::string fin = emit_stockham_passes(p, "sh", M, c.sched, c.tpf, c.inverse);
  // The emitter returns the name of the array that holds the result. The store below reads sh, so
  // a result left elsewhere would be missed.
  EXPECT_EQ(fin, "sh");
  Builder st(c.dt, be);
  st.range("i", "tid", std::to_string(M), "TPF",
           [&](const std::string& i) { st.f("out[blockIdx.x * $ + $] = sh[SHP($)];", M, i, i); });
  // Room for the padded sequence plus the scratch a Rader pass needs, counted in complex entries;
  // run_stage turns it into bytes.
  const int smem = shp_extent(M) + rader_scratch(M);
  const std::string src = stage_kernel(c.dt, c.tpf, smem, load, p.str(), st.str());
  const StageRun r = run_stage(src, c.dt, c.tpf, blocks, M, smem, arch());
  ASSERT_EQ(r.out.size(), r.in.size());
  // Worked for the table: {8, 8} gives 1/64, {4, 3} gives 1/4 because 3 is prime, and {2} stays at
  // 1.
  long double scale = 1;
  if (c.inverse)
    for (int q : c.sched)
      if (!is_prime(q)) scale /= q;
  for (int blk = 0; blk < blocks; ++blk) {
    const auto ref = direct_dft(&r.in[2 * M * blk], M, c.inverse, scale);
    EXPECT_LE(rel_err(&r.out[2 * M * blk], ref), tol_for(c.dt, c.dt, M)) << "block " << blk;
  }
}

// With M = 272 and 40 threads, 272 = 6 * 40 + 32, so threads 0 to 31 take seven elements and the
// rest six. The empty schedule emits no radix pass, and its output must equal its input.
const PassCase kPasses[] = {
    {"m8_radix8_f32", 8, {8}, F32, false, 4},
    {"m1024_16_8_8_f64", 1024, {16, 8, 8}, F64, false, 64},
    {"m64_inverse_8_8_scaled_by_64", 64, {8, 8}, F64, true, 8},
    {"m2_inverse_2_unscaled", 2, {2}, F32, true, 1},
    {"m12_inverse_4_3_scaled_by_4", 12, {4, 3}, F64, true, 5},
    {"m16_inverse_16_f32", 16, {16}, F32, true, 3},
    {"m272_16_17_tpf_not_dividing", 272, {16, 17}, F32, false, 40},
    {"m25_composite_radix_25", 25, {25}, F64, false, 2},
    {"m272_f64_rader_without_tables", 272, {16, 17}, F64, false, 34},
    {"m1_empty_schedule", 1, {}, F32, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, StockhamPasses, ::testing::ValuesIn(kPasses),
                         [](const ::testing::TestParamInfo<PassCase>& i) { return std::string(i.param.name); });

// B sequences of length L share one block. tpf may exceed B * L, as in the first case, where 3
// elements meet 8 threads and five of them load nothing.
struct BatchCase {
  const char* name;
  int B, L, tpf;
  Dtype dt;
};

class BatchedStockham : public test_kernels::OnDevice, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(BatchedStockham, EverySequenceEqualsDirectDft) {
  const BatchCase& c = GetParam();
  const CudaBackend be;
  const int total = c.B * c.L;
  Builder b(c.dt, be);
  // Sequence t, element k lives at sh[RSP(k * B + t)]; rows of x hold sequences.
  b.range("i", "tid", std::to_string(total), "TPF", [&](const std::string& i) {
    // Input i splits into sequence i / L and element i % L. With B = 3 and L = 16, i = 17 is
    // element 1 of sequence 1 and goes to slot 1 * 3 + 1 = 4.
    b.f("sh[RSP(($ % $) * $ + $ / $)] = x[blockIdx.x * $ + $];", i, c.L, c.B, i, c.L, total, i);
  });
  b.barrier();
  // The store loop follows with no barrier of its own, so the emitted passes must end with every
  // slot visible to all threads.
  emit_batched_stockham(b, "sh", c.B, c.L, c.tpf);
  b.range("i", "tid", std::to_string(total), "TPF", [&](const std::string& i) {
    // The same index mapping as the load, read the other way, so each output row again holds one
    // whole sequence.
    b.f("out[blockIdx.x * $ + $] = sh[RSP(($ % $) * $ + $ / $)];", total, i, i, c.L, c.B, i, c.L);
  });
  const std::string src = stage_kernel(c.dt, c.tpf, total, "", b.str(), "");
  // A single block holds all B sequences, so the elements per block and the shared entries are
  // both B * L.
  const StageRun r = run_stage(src, c.dt, c.tpf, 1, total, total, arch());
  ASSERT_EQ(r.out.size(), r.in.size());
  for (int t = 0; t < c.B; ++t) {
    // The batched form is tested forward only, so the reference is unscaled; the tolerance follows
    // L, the length of one transform, not the total.
    const auto ref = direct_dft(&r.in[2 * c.L * t], c.L, false, 1.0L);
    EXPECT_LE(rel_err(&r.out[2 * c.L * t], ref), tol_for(c.dt, c.dt, c.L)) << "sequence " << t;
  }
}

// A length of 1 must leave the data unchanged. The others mix small radices with primes: 46 = 2 *
// 23, 731 = 17 * 43, 3599 = 59 * 61 and 134 = 2 * 67, the last with 670 elements on 48 threads,
// which do not divide evenly.
const BatchCase kBatches[] = {
    {"l1_nothing", 3, 1, 8, F32},
    {"l16_b3_tpf32", 3, 16, 32, F32},
    {"l46_b40_tpf16_radix23", 40, 46, 16, F64},
    {"l64_b5_tpf7", 5, 64, 7, F32},
    {"l12_b9_tpf4", 9, 12, 4, F64},
    {"l731_b3_primes_17_43", 3, 731, 64, F32},
    {"l3599_b1_primes_59_61", 1, 3599, 128, F64},
    {"l134_b5_loop_67_tpf_not_dividing", 5, 134, 48, F32},
};

INSTANTIATE_TEST_SUITE_P(Cases, BatchedStockham, ::testing::ValuesIn(kBatches),
                         [](const ::testing::TestParamInfo<BatchCase>& i) { return std::string(i.param.name); });

}  // namespace
