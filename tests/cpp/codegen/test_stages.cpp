// Dialect texts, the preamble, prologue, epilogue and Cooley-Tukey texts that
// other code relies on (names, layouts, constants), and the structure of the
// generated passes. Whether the texts compute the right thing is checked by
// running whole kernels on the CUDA stand-in.
#include <gtest/gtest.h>

#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/ct_core.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/spec.h"

using namespace orvane::codegen;

namespace {

const CudaBackend cuda;

// Counts hits by resuming one character after the last one, so overlapping matches would each
// count. The patterns searched for here cannot overlap themselves, which makes the result a plain
// number of occurrences.
int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

TEST(CudaDialect, Texts) {
  EXPECT_EQ(cuda.scalar(Dtype::F32) + cuda.vec2(Dtype::F32), "floatfloat2");
  EXPECT_EQ(cuda.scalar(Dtype::F64) + cuda.vec2(Dtype::F64), "doubledouble2");
  EXPECT_EQ(cuda.scalar(Dtype::F16) + cuda.vec2(Dtype::F16), "__half__half2");
  EXPECT_EQ(cuda.headers(Dtype::F32) + cuda.headers(Dtype::F64), "");
  EXPECT_EQ(cuda.headers(Dtype::F16), "#include <cuda_fp16.h>\n");
  EXPECT_EQ(cuda.kernel_prefix(), "extern \"C\" __global__ void");
  // The caller names the cosine variable first, while the intrinsic takes the sine pointer first.
  // Swapping them would still compile and would exchange the real and imaginary parts of a
  // twiddle. For F16 the float intrinsic is used, so c and s must be float variables there.
  EXPECT_EQ(cuda.sincos(Dtype::F16, "a", "c", "s"), "__sincosf(a, &s, &c);");
  EXPECT_EQ(cuda.sincos(Dtype::F64, "a", "c", "s"), "sincos(a, &s, &c);");
  EXPECT_EQ(cuda.cos_(Dtype::F32, "x") + cuda.cos_(Dtype::F64, "x"), "__cosf(x)cos(x)");
  // The trailing number of arg_ptr and arg_scalar leaves no trace in the CUDA text; the bool alone
  // decides whether the pointer is const.
  EXPECT_EQ(cuda.arg_ptr(false, "float2", "out", 1), "float2* __restrict__ out");
  EXPECT_EQ(cuda.arg_ptr(true, "float2", "out", 1), "const float2* __restrict__ out");
  EXPECT_EQ(cuda.in_ptr("float2"), "const float2* __restrict__");
  EXPECT_EQ(cuda.out_ptr("float2"), "float2* __restrict__");
  EXPECT_EQ(cuda.arg_scalar("int", "NF", 4), "int NF");
  EXPECT_EQ(cuda.shared_decl("cplx", "sh_all"), "extern __shared__ cplx sh_all[];");
  EXPECT_EQ(cuda.shared_body("cplx", "sh_all"), cuda.shared_decl("cplx", "sh_all"));
  EXPECT_EQ(cuda.pack_real(Dtype::F32, "x"), "(float)(x)");
  // The operand is wrapped in parentheses before the cast, so a caller may pass a whole expression
  // such as a sum. Half values go through float first, then round to nearest.
  EXPECT_EQ(cuda.pack_real(Dtype::F16, "x"), "__float2half_rn((float)(x))");
  EXPECT_EQ(cuda.pack_complex(Dtype::F16, "a", "b"), "__floats2half2_rn((float)(a),(float)(b))");
  EXPECT_EQ(cuda.pack_complex(Dtype::F64, "a", "b"), "make_double2((double)(a),(double)(b))");
  // The mask has one bit for each of the 32 lanes, so it must agree with the warp size checked at
  // the end of this test.
  EXPECT_EQ(cuda.shuffle_xor("v", "1"), "__shfl_xor_sync(0xffffffffu, v, 1)");
  // The target is passed as an lvalue; the dialect takes its address and adds the semicolon
  // itself, so callers must do neither.
  EXPECT_EQ(cuda.atomic_add("o[i]", "v"), "atomicAdd(&(o[i]), v);");
  EXPECT_EQ(cuda.func_qual(), "__device__ __forceinline__ ");
  EXPECT_EQ(cuda.warp_size(), 32);
}

// Matching is case-sensitive, and an unknown name yields Complex instead of an error: "Power" and
// "dB" both end up there.
TEST(CudaDialect, OutputModeNames) {
  const struct {
    const char* name;
    OutMode mode;
  } cases[] = {{"magnitude", OutMode::Magnitude}, {"power", OutMode::Power}, {"db", OutMode::DB},
               {"complex", OutMode::Complex},     {"", OutMode::Complex},    {"Power", OutMode::Complex},
               {"dB", OutMode::Complex}};
  for (const auto& c : cases) EXPECT_EQ(outmode_from(c.name), c.mode) << c.name;
}

// The plan call receives only the kernel and output types, so the input type is set on the
// finished Spec. With the default hop of 128, an n_fft of 512 gives 256 complex points and four
// overlapping frames per sample.
Spec stft(Dtype dt, int n_fft, Dtype in, Dtype out, int hop = 128, int pad = 256) {
  Spec s = plan(dt, n_fft, hop, pad, 4096, 33, 0, 0, OutMode::Complex, 1e-10, 0, 1, out, 0);
  s.in_dtype = in;
  return s;
}

TEST(Preamble, TextOfTheStftPreamble) {
  EXPECT_EQ(emit_dialect_defs(cuda), "typedef long long I64;\n#define TG \n#define DEV \n");
  // Reflection does not repeat the edge sample. With PAD 256, position 255 maps to 1 and 256 to 0;
  // at the far end, position 256 + SIG_LEN maps to SIG_LEN - 2. The I64 cast keeps 2*SIG_LEN from
  // overflowing an int.
  EXPECT_EQ(emit_refl_macro(0),
            "#define PAD 0\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + (I64)SIG_LEN ? "
            "(2*(I64)SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n");
  // 512 real samples are transformed as 256 complex ones, so indices have 8 bits and the reversed
  // word shifts right by 32 - 8: brev(1) is 128. The half cases below use n_fft 1024, hence 512
  // points and a 9.
  const std::string p = emit_prelude(stft(Dtype::F32, 512, Dtype::F32, Dtype::F32), cuda);
  EXPECT_EQ(p, emit_cplx_helpers(cuda, Dtype::F32) +
                   "__device__ __forceinline__ unsigned brev(unsigned x){return __brev(x) >> (32 - 8);}\n" +
                   emit_refl_macro(256));
  EXPECT_NE(p.find("typedef float2 cplx;\n__device__ __forceinline__ cplx cmk(float r, float i)"
                   "{cplx z;z.x=r;z.y=i;return z;}\n"),
            std::string::npos);
  EXPECT_NE(p.find("cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n"),
            std::string::npos);
  // Any half type in the kernel brings the half header first.
  for (const Spec& s : {stft(Dtype::F32, 1024, Dtype::F16, Dtype::F32), stft(Dtype::F32, 1024, Dtype::F32, Dtype::F16),
                        stft(Dtype::F16, 1024, Dtype::F16, Dtype::F16)}) {
    const std::string h = emit_prelude(s, cuda);
    // rfind with position 0 can match only at the start, so this is a prefix test. The header has
    // to precede the first use of a half type in the text.
    EXPECT_EQ(h.rfind("#include <cuda_fp16.h>\n", 0), 0u);
    EXPECT_NE(h.find("(32 - 9);}"), std::string::npos);
  }
  // The text carries up to 17 significant digits, enough to restore the same double. That is why
  // 1.234567e-10 comes out with a tail of nines, while 1e-10 stays short.
  EXPECT_EQ(emit_eps_define(1e-10), "#define EPS 1e-10\n");
  EXPECT_EQ(emit_eps_define(1.234567e-10), "#define EPS 1.2345669999999999e-10\n");
}

TEST(Preamble, DoubleTablesRegisterInOrder) {
  Builder f(Dtype::F32, cuda), d(Dtype::F64, cuda);
  // A float kernel registers nothing even when it is given table sizes, which shows as stride 0.
  register_f64_luts(f, Dtype::F32, 34, "tw", {2, 17});
  EXPECT_EQ(f.lut_stride(2), 0);
  register_f64_luts(d, Dtype::F64, 34, "tw", {2, 17});
  EXPECT_EQ(d.lut_buf(34), "tw");
  // 16 does not divide 34, so the first table cannot serve it and the second one, starting right
  // after the 34 entries, does. The data behind tw must follow the same order. For length 8 the
  // 16-entry table is read with stride 16/8 = 2.
  EXPECT_EQ(d.lut_buf(16), "(tw + 34)");
  EXPECT_EQ(d.lut_stride(8), 2);
  EXPECT_EQ(d.str(), "");
}

// The angle step is 2*pi/512, dividing by n_fft and not by n_fft - 1, so the window is periodic.
// Kind 1 gives 0 at j = 0 and reaches 1 at j = 256, where the cosine is -1.
TEST(Prologue, WindowExpressions) {
  Spec s = stft(Dtype::F32, 512, Dtype::F32, Dtype::F32);
  s.win_kind = 1;
  EXPECT_EQ(window_expr(s, cuda, "float", "j"),
            "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(j)))");
  s.win_kind = 0;
  // Kind 0 reads the window table and ignores the requested scalar type: no cast is added.
  EXPECT_EQ(window_expr(s, cuda, "__half", "s0"), "win[s0]");
  Spec d = stft(Dtype::F64, 512, Dtype::F64, Dtype::F64);
  d.win_kind = 7;  // any other kind is Blackman
  EXPECT_EQ(window_expr(d, cuda, "double", "j"),
            "(double)(0.42 - 0.5*cos((double)(0.012271846303085129)*(double)(j)) + "
            "0.08*cos((double)(0.024543692606170259)*(double)(j)))");
  // In a half kernel the cosine and the arithmetic stay in float, and only the finished window
  // value is narrowed.
  Spec h = stft(Dtype::F16, 512, Dtype::F16, Dtype::F16);
  h.win_kind = 2;
  EXPECT_EQ(window_expr(h, cuda, "__half", "j"),
            "(__half)(0.54f - 0.46f*__cosf((float)(0.012271846303085129)*(float)(j)))");
}

TEST(Prologue, IdsTableStageAndEnvelopeLines) {
  // Both id variants go into one builder merely to compare them in one string. Each declares tid,
  // frame and batch, so a kernel can use only one of them. In the first, with TPF 32, thread 70
  // gets f_local 2 and tid 6. Only the second returns for frames past NF.
  Builder b(Dtype::F32, cuda);
  emit_fpb_frame_ids(b);
  emit_frame_ids(b);
  EXPECT_EQ(b.str(),
            "  int f_local = threadIdx.x / TPF;\n  int tid = threadIdx.x % TPF;\n"
            "  int frame = blockIdx.x * F + f_local;\n  int batch = blockIdx.y;\n"
            "  int tid = threadIdx.x;\n  int frame = blockIdx.x;\n  int batch = blockIdx.y;\n"
            "  if (frame >= NF) return;\n");
  Spec s = stft(Dtype::F64, 512, Dtype::F64, Dtype::F64, 128, 256);
  Builder t(Dtype::F64, cuda), g(Dtype::F64, cuda), n(Dtype::F32, cuda);
  // Thread i copies entries i, i + blockDim.x and so on, so the block shares the work. The stage
  // emits no barrier itself; one must follow before a thread reads entries copied by others.
  emit_lut_stage(t, s);
  EXPECT_EQ(t.str(),
            "  cplx* twsh = sh_all;\n  for (int i = threadIdx.x; i < TWN; i += blockDim.x) {\n"
            "  twsh[i] = tw[i];\n  }\n");
  // With the global table the name twsh stays and simply points at tw, so later text can index it
  // unchanged.
  s.lut_global = true;
  emit_lut_stage(g, s);
  EXPECT_EQ(g.str(), "  const cplx* twsh = tw;\n");
  emit_lut_stage(n, stft(Dtype::F32, 512, Dtype::F32, Dtype::F32));
  EXPECT_EQ(n.str(), "");

  Spec e = stft(Dtype::F32, 512, Dtype::F32, Dtype::F32);
  e.win_kind = 1;
  Builder v(Dtype::F32, cuda);
  // t0 is a rounded-up division and t1 a rounded-down one, giving the frames that cover p. For p =
  // 1000, t0 = 616/128 = 4 and t1 = 7: frame 4 spans 512..1023, while frame 3 ends at 895. The
  // clamps handle both signal ends.
  emit_t0t1(v, e);
  // The callback runs inside the loop after w is known, so its text may use t, j and w. The
  // variable env is only added to here and must be declared before this text.
  emit_env_sum(v, e, [&] { v.line("  acc += w;"); });
  EXPECT_EQ(v.str(),
            "  int t0 = (int)((p - 511 + 128 - 1) / 128); if (t0 < 0) t0 = 0;\n"
            "  int t1 = (int)(p / 128); if (t1 > NF-1) t1 = NF-1;\n"
            "  for (int t=t0; t<=t1; ++t) {\n"
            "    int j = (int)(p - (I64)t*128);\n"
            "    float w = " + window_expr(e, cuda, "float", "j") + "; env += w*w;\n"
            "    acc += w;\n"
            "  }\n");
}

// A float2 load needs an 8-byte aligned address, hence an even sample index. Hop 127 makes every
// other frame start at an odd index, and pad 3 shifts the starts by an odd amount, so both fall
// back to scalar loads.
TEST(Prologue, VectorLoadOnlyForEvenFloatFrames) {
  const struct {
    Dtype dt, in;
    int hop, pad;
    bool vec;
  } cases[] = {{Dtype::F32, Dtype::F32, 128, 256, true}, {Dtype::F32, Dtype::F32, 127, 256, false},
               {Dtype::F32, Dtype::F32, 128, 3, false},  {Dtype::F64, Dtype::F64, 128, 256, false},
               {Dtype::F16, Dtype::F16, 128, 256, false}, {Dtype::F32, Dtype::F16, 128, 256, false}};
  for (const auto& c : cases) {
    Spec s = stft(c.dt, 512, c.in, c.dt, c.hop, c.pad);
    Builder b(c.dt, cuda);
    emit_load(b, s);
    const std::string t = b.str();
    // Comparing the search result with the flag checks absence as strictly as presence.
    EXPECT_EQ(t.find("float2 ld = *(const float2*)(yb + _s);") != std::string::npos, c.vec);
    EXPECT_NE(t.find("  sh[SHP(brev(i))] = cmk(v0, v1);\n  }\n  __syncthreads();\n"), std::string::npos);
    EXPECT_EQ(t.find("(__half)yb[") != std::string::npos, c.dt == Dtype::F16 && c.in != Dtype::F16);
    EXPECT_EQ(t.find("(float)yb[") != std::string::npos, c.dt == Dtype::F32 && c.in != Dtype::F32);
  }
}

// Half output is computed in float because squares leave the half range early: for re = 300, im =
// 400 the sum is 250000, above 65504, yet the magnitude 500 fits. In DB mode EPS is added inside
// the logarithm, so a zero bin stays finite.
TEST(Epilogue, StoreStatements) {
  const struct {
    OutMode m;
    Dtype out;
    const char* sc;
    const char* text;
  } cases[] = {
      {OutMode::Complex, Dtype::F32, "float", "o = make_float2((float)(a),(float)(b));"},
      {OutMode::Complex, Dtype::F16, "float", "o = __floats2half2_rn((float)(a),(float)(b));"},
      {OutMode::Power, Dtype::F64, "double", "{ double re=a, im=b; o = (double)((re*re + im*im)); }"},
      {OutMode::Magnitude, Dtype::F64, "double", "{ double re=a, im=b; o = (double)(sqrt(re*re + im*im)); }"},
      {OutMode::Magnitude, Dtype::F16, "__half",
       "{ float re=(float)(a), im=(float)(b); o = __float2half_rn((float)(sqrtf((float)(re*re + im*im)))); }"},
      {OutMode::Power, Dtype::F16, "__half",
       "{ float re=(float)(a), im=(float)(b); o = __float2half_rn((float)((re*re + im*im))); }"},
      {OutMode::DB, Dtype::F32, "float",
       "{ float re=a, im=b; o = (float)(((float)10*log10f((float)(re*re + im*im) + (float)EPS))); }"},
      {OutMode::DB, Dtype::F64, "double",
       "{ double re=a, im=b; o = (double)(((double)10*log10(re*re + im*im + (double)EPS))); }"},
  };
  for (const auto& c : cases) EXPECT_EQ(store_stmt(cuda, c.m, c.out, c.sc, "o", "a", "b"), c.text);
}

TEST(Epilogue, RecombinationTwiddleSources) {
  // Half kernels compute the twiddle in float: the intrinsic writes through
  // float pointers (a __half target does not compile).
  Spec h = stft(Dtype::F16, 512, Dtype::F16, Dtype::F16);
  Builder bh(Dtype::F16, cuda);
  emit_recombine(bh, h, "sh");
  const std::string th = bh.str();
  EXPECT_NE(th.find("  float a0 = (float)(-0.012271846303085129) * (float)k;\n"
                    "  float c1, s2; __sincosf(a0, &s2, &c1);\n"
                    "  __half wr = (__half)c1, wi = (__half)s2;\n"),
            std::string::npos)
      << th;
  EXPECT_NE(th.find("  I64 ob = ((I64)batch*NFRAMES + frame) * NB;\n"), std::string::npos);
  // Each bin needs Z[k] and Z[256 - k]. At k = 0 the partner index would be 256, one past the last
  // point, so it wraps to element 0.
  EXPECT_NE(th.find("  for (int k = tid; k < 256; k += TPF) {\n  cplx Zk = sh[SHP(k)];\n"
                    "  cplx Znk = (k == 0) ? sh[0] : sh[SHP(256 - k)];\n"),
            std::string::npos);
  // The loop stops at bin 255. Bin 256 comes from element 0 alone and is purely real, so a single
  // thread writes it.
  EXPECT_NE(th.find("  if (tid == 0) out[ob + 256] = __floats2half2_rn((float)((__half)(sh[0].x - sh[0].y)),"
                    "(float)((__half)0));\n"),
            std::string::npos);
  // Double: the shared table, or a registered global table of a multiple of 2N.
  Spec d = stft(Dtype::F64, 512, Dtype::F64, Dtype::F64);
  Builder bd(Dtype::F64, cuda);
  // The callbacks discard the per-bin text, as only the twiddle lines are examined.
  emit_recombine_bins(bd, d, "sh", [](const std::string&, const std::string&, const std::string&) {},
                      [](const std::string&) {});
  // The recombination factors start after the first 256/2 entries of the shared table, the part
  // left to the transform's own passes.
  EXPECT_NE(bd.str().find("  const cplx* twr = twsh + (256/2);\n"), std::string::npos);
  EXPECT_NE(bd.str().find("  double wr = twr[k].x, wi = twr[k].y;\n"), std::string::npos);
  d.use_lut = false;
  Builder bg(Dtype::F64, cuda);
  // Recombination needs roots of order 512, so a 1024-entry table is read with stride 1024/512 =
  // 2.
  bg.set_lut_table(1024, "tw");
  emit_recombine_bins(bg, d, "sh", [](const std::string&, const std::string&, const std::string&) {},
                      [](const std::string&) {});
  EXPECT_NE(bg.str().find("  cplx wv0 = tw[(k) * 2];\n  double wr = wv0.x, wi = wv0.y;\n"), std::string::npos);
}

// The transform length is n_fft/2. For 512 that means 8 stages, which radix 8 splits into 3 + 3 +
// 2. An ept of 6 behaves like 8, 1 still gives radix-2 passes, and 64 is limited to the 5 stages
// that 32 points have.
TEST(CooleyTukey, PassStructure) {
  const struct {
    Dtype dt;
    int n_fft, ept;
    const char* first;
    int passes;
  } cases[] = {
      {Dtype::F32, 4, 0, "  {  // CT pass: stages 0..0 (radix-2)\n  for (int j = tid; j < 2/2; j += TPF) {\n", 1},
      {Dtype::F32, 512, 8, "  {  // CT pass: stages 0..2 (radix-8)\n  for (int j = tid; j < 256/8; j += TPF) {\n", 3},
      {Dtype::F32, 512, 6, "  {  // CT pass: stages 0..2 (radix-8)\n", 3},
      {Dtype::F32, 64, 1, "  {  // CT pass: stages 0..0 (radix-2)\n", 5},
      {Dtype::F32, 64, 64, "  {  // CT pass: stages 0..4 (radix-32)\n", 1},
  };
  for (const auto& c : cases) {
    const Spec s = plan(c.dt, c.n_fft, 1, 0, 100, 1, c.ept, 0, OutMode::Complex, 0, 0, 1, c.dt, 0);
    Builder b(c.dt, cuda);
    emit_core_ct(b, s);
    const std::string t = b.str();
    EXPECT_EQ(t.rfind(c.first, 0), 0u) << t;
    EXPECT_EQ(count(t, "// CT pass"), c.passes);
    // One barrier per pass: the next pass reads values that other threads wrote to shared memory.
    EXPECT_EQ(count(t, "__syncthreads();"), c.passes);
  }
  Builder none(Dtype::F32, cuda);
  // n_fft 2 leaves a single complex point, so there is no stage and no text at all.
  emit_core_ct(none, plan(Dtype::F32, 2, 1, 0, 100, 1, 0, 0, OutMode::Complex, 0, 0, 1, Dtype::F32, 0));
  EXPECT_EQ(none.str(), "");
}

TEST(CooleyTukey, ConstantFirstPassInDouble) {
  // N = 4: the first pass folds its factors 1 (no line) and -i (a swap).
  const Spec s = plan(Dtype::F64, 8, 1, 0, 100, 1, 4, 0, OutMode::Complex, 0, 0, 1, Dtype::F64, 0);
  Builder b(Dtype::F64, cuda);
  // The last two arguments are the first stage and the number of stages.
  emit_pass_ct(b, s, 0, 2);
  const std::string t = b.str();
  EXPECT_NE(t.find("cplx v4 = csub(r0, r1);\n  cplx v5 = cadd(r0, r1);\n"), std::string::npos) << t;
  // Multiplying x + iy by -i gives y - ix, so the factor costs only a swap and a sign.
  EXPECT_NE(t.find("cplx v10 = cmk(v6.y, -v6.x);\n  cplx v11 = csub(v4, v10);\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("sincos"), std::string::npos);
  EXPECT_EQ(t.find("twsh"), std::string::npos);
  // Float kernels compute the same factors; a later double pass reads the table.
  Builder f(Dtype::F32, cuda);
  emit_pass_ct(f, plan(Dtype::F32, 8, 1, 0, 100, 1, 4, 0, OutMode::Complex, 0, 0, 1, Dtype::F32, 0), 0, 2);
  // Two stages of two butterflies each, with one factor per butterfly, make four calls.
  EXPECT_EQ(count(f.str(), "__sincosf"), 4);
  Builder d(Dtype::F64, cuda);
  emit_pass_ct(d, plan(Dtype::F64, 64, 1, 0, 100, 1, 4, 0, OutMode::Complex, 0, 0, 1, Dtype::F64, 0), 2, 2);
  // Here N is 32 and the pass covers stages 2 and 3. Stage 3 joins 16-point blocks, so its roots
  // are every 32/16 = 2nd table entry, hence the shift by one. With pos at most 3 the index
  // reaches 14, inside the first 16 entries.
  EXPECT_NE(d.str().find("= twsh[((pos + 4) << 1)];"), std::string::npos) << d.str();
}

}  // namespace
