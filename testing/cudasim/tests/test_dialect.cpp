// Kernels in the dialect of the GPU module's generated sources: the standard
// preamble (I64, TG, DEV, cplx and its helpers, brev, PAD and refl), vector
// loads, an architecture-guarded asynchronous copy, launch bounds, dynamic
// shared memory declared with an alignment. Checked against direct sums.
#include <cmath>
#include <complex>
#include <cstring>
#include <string>

#include "sim_harness.h"

namespace {

// scalar must be the component type of vec2, because cmk assigns its arguments to x and y without
// a cast. For half the header has to come first, as it declares the types used below it. With
// cmul, (1+2i)(3+4i) gives x = 3 - 8 = -5 and y = 4 + 6 = 10.
std::string preamble(const std::string& scalar, const std::string& vec2, bool half) {
  const std::string q = "__device__ __forceinline__ ";
  std::string s = half ? "#include <cuda_fp16.h>\n" : "";
  s += "typedef long long I64;\n#define TG \n#define DEV \n";
  s += "typedef " + vec2 + " cplx;\n";
  s += q + "cplx cmk(" + scalar + " r, " + scalar + " i){cplx z;z.x=r;z.y=i;return z;}\n";
  s += q + "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n";
  s += q + "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n";
  s += q + "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
  return s;
}

// One block per row; each thread sums its bins directly.
std::string dft_source(const std::string& dt) {
  const bool f64 = dt == "f64", f16 = dt == "f16";
  const std::string scalar = f64 ? "double" : f16 ? "__half" : "float";
  const std::string vec2 = f64 ? "double2" : f16 ? "__half2" : "float2";
  std::string s = preamble(scalar, vec2, f16);
  // Each block copies its row into shared memory, waits, and then shares out the output bins among
  // its threads. The caller must supply n * sizeof(cplx) bytes of dynamic shared memory at launch.
  // The alignment of 16 serves the float4-sized copies of the f32 variant.
  s += R"(
extern "C" __global__ void __launch_bounds__(2 * 32) orvane_dft(const cplx* __restrict__ x, cplx* __restrict__ y, int n) {
  extern __shared__ __align__(16) unsigned char raw[];
  cplx* sm = (cplx*)raw;
  const I64 row = blockIdx.x;
)";
  if (dt == "f32") {
    // One float4 holds two complex values, so the loop ends at n / 2 and n must be even: with n =
    // 16, threads 0 to 7 copy one pair each. The asynchronous copies are complete only after the
    // wait, which therefore has to come before the barrier.
    s += R"(
#if __CUDA_ARCH__ >= 800
  for (int i = threadIdx.x; i < n / 2; i += blockDim.x) {
    { unsigned sa = (unsigned)__cvta_generic_to_shared(&sm[2 * i]);
      asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" :: "r"(sa), "l"(((const float4*)(x + row * n)) + i)); }
  }
  asm volatile("cp.async.commit_group;");
  asm volatile("cp.async.wait_group 0;");
#else
  for (int i = threadIdx.x; i < n / 2; i += blockDim.x) {
    float4 v = ((const float4*)(x + row * n))[i];
    sm[2 * i] = make_float2(v.x, v.y);
    sm[2 * i + 1] = make_float2(v.z, v.w);
  }
#endif
)";
  } else {
    s += "  for (int i = threadIdx.x; i < n; i += blockDim.x) sm[i] = x[row * n + i];\n";
  }
  // Every bin reads the whole row, including elements stored by other threads, so no sum may start
  // before this barrier.
  s += "  __syncthreads();\n  for (int k = threadIdx.x; k < n; k += blockDim.x) {\n";
  s += "    cplx acc = cmk((" + scalar + ")0.0f, (" + scalar + ")0.0f);\n";
  s += "    for (int j = 0; j < n; ++j) {\n";
  if (f64) {
    // Reducing k * j modulo n keeps the angle within one turn, where sine and cosine lose less
    // precision: for k = j = 15 and n = 16, 225 becomes 1.
    s += "      double a = (double)(-6.283185307179586 / n) * (double)((k * j) % n);\n";
    s += "      double c, sn; sincos(a, &sn, &c);\n";
  } else {
    // f16 takes this branch too: the angle is computed in float, and only the finished sine and
    // cosine are converted to half.
    s += "      float a = (float)(-6.283185307179586 / n) * (float)((k * j) % n);\n";
    s += "      float c, sn; __sincosf(a, &sn, &c);\n";
  }
  s += "      acc = cadd(acc, cmul(sm[j], cmk((" + scalar + ")c, (" + scalar + ")sn)));\n";
  s += "    }\n    y[row * n + k] = acc;\n  }\n}\n";
  return s;
}

// Handles only zero and values that are normal in half precision; nothing here treats overflow or
// subnormals. For 0.75, frexp gives m = 0.75 and e = 0, so the mantissa is 512, the biased
// exponent 14 and the result 0x3a00.
uint16_t to_half_bits(float f) {
  // Inputs here are multiples of 1/64 in [-1, 1]: exact in half.
  if (f == 0) return std::signbit(f) ? 0x8000 : 0;
  int e;
  const float m = std::frexp(std::fabs(f), &e);  // f = m 2^e, m in [0.5, 1)
  const uint16_t mant = static_cast<uint16_t>(std::lround((m * 2 - 1) * 1024));
  return static_cast<uint16_t>((f < 0 ? 0x8000 : 0) | ((e - 1 + 15) << 10) | mant);
}

// An exponent field of zero means zero or a subnormal, which has no implicit leading one. For
// 0xba00 the exponent is 14 and the fraction 0.5, giving -0.75.
float from_half_bits(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const float m = (h & 0x3ff) / 1024.0f;
  const float v = e ? std::ldexp(1.0f + m, e - 15) : std::ldexp(m, -14);
  return (h & 0x8000) ? -v : v;
}

class Dialect : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { use_device(0); }
};

TEST_P(Dialect, DirectDftMatchesTheReference) {
  const std::string dt = GetParam();
  CUfunction f = kernel(dft_source(dt), "orvane_dft");
  ASSERT_TRUE(f);
  const int rows = 3, n = 16;
  std::vector<std::complex<double>> x(rows * n);
  // Both parts are multiples of 1/16 within [-1, 1], hence exact in all three precisions, so
  // differences from the reference come from the kernel's arithmetic alone.
  for (int i = 0; i < rows * n; ++i) x[i] = {((i * 7) % 33 - 16) / 16.0, ((i * 5) % 29 - 14) / 16.0};
  // Bytes per complex value: two doubles, two floats or two halves.
  const size_t esize = dt == "f64" ? 16 : dt == "f32" ? 8 : 4;
  std::vector<unsigned char> host(rows * n * esize);
  for (int i = 0; i < rows * n; ++i) {
    if (dt == "f64") {
      double v[2] = {x[i].real(), x[i].imag()};
      std::memcpy(&host[i * 16], v, 16);
    } else if (dt == "f32") {
      float v[2] = {static_cast<float>(x[i].real()), static_cast<float>(x[i].imag())};
      std::memcpy(&host[i * 8], v, 8);
    } else {
      uint16_t v[2] = {to_half_bits(static_cast<float>(x[i].real())), to_half_bits(static_cast<float>(x[i].imag()))};
      std::memcpy(&host[i * 4], v, 4);
    }
  }
  DevBuf<unsigned char> in(host), out(host.size());
  int nn = n;
  void* args[] = {&in.p, &out.p, &nn};
  // One block per row. The 64 threads match the kernel's launch bound of 2 * 32; with 16 bins,
  // threads 16 to 63 find nothing to do. The shared memory holds one row, 128 bytes for f32.
  CU_OK(cuLaunchKernel(f, rows, 1, 1, 64, 1, 1, n * esize, nullptr, args, nullptr));
  auto r = out.get();
  // The f16 sum is accumulated in half, so rounding grows over the 16 terms and needs a far wider
  // tolerance.
  const double tol = dt == "f64" ? 1e-12 : dt == "f32" ? 2e-5 : 0.1;
  for (int row = 0; row < rows; ++row) {
    for (int k = 0; k < n; ++k) {
      std::complex<double> want = 0;
      for (int j = 0; j < n; ++j) want += x[row * n + j] * std::polar(1.0, -2 * M_PI * ((k * j) % n) / n);
      std::complex<double> got;
      const unsigned char* p = &r[(row * n + k) * esize];
      if (dt == "f64") {
        double v[2];
        std::memcpy(v, p, 16);
        got = {v[0], v[1]};
      } else if (dt == "f32") {
        float v[2];
        std::memcpy(v, p, 8);
        got = {v[0], v[1]};
      } else {
        uint16_t v[2];
        std::memcpy(v, p, 4);
        got = {from_half_bits(v[0]), from_half_bits(v[1])};
      }
      EXPECT_NEAR(got.real(), want.real(), tol) << dt << " row " << row << " bin " << k;
      EXPECT_NEAR(got.imag(), want.imag(), tol) << dt << " row " << row << " bin " << k;
    }
  }
}

// A new name needs branches in both dft_source and the test: an unknown one is generated as float
// but packed and read back as half.
INSTANTIATE_TEST_SUITE_P(Precisions, Dialect, ::testing::Values("f64", "f32", "f16"));

TEST(DialectMacros, ReflectPaddingAndBitReversal) {
  use_device(0);
  // refl maps padded positions to signal indices: position 0 gives 4 - 0 = 4, position 14 gives
  // (20 - 2 + 4) - 14 = 8. SIG_LEN may follow refl, since macros expand where they are used. brev
  // keeps three bits: 1 reversed is 0x80000000, shifted right by 29 gives 4.
  const std::string src = preamble("float", "float2", false) + R"(
__device__ __forceinline__ unsigned brev(unsigned x){return __brev(x) >> (32 - 3);}
#define PAD 4
#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + SIG_LEN ? (2*SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))
#define SIG_LEN 10
extern "C" __global__ void orvane_frame(const float* sig, float* out, unsigned* perm) {
  int t = threadIdx.x;
  out[t] = sig[refl(t)];
  if (t < 8) perm[t] = brev(t);
}
)";
  CUfunction f = kernel(src, "orvane_frame");
  ASSERT_TRUE(f);
  std::vector<float> sig(10);
  for (int i = 0; i < 10; ++i) sig[i] = static_cast<float>(i);
  DevBuf<float> in(sig), out(18);
  DevBuf<unsigned> perm(8);
  void* args[] = {&in.p, &out.p, &perm.p};
  // One thread per output sample: 10 samples plus 4 of padding at either end make 18.
  CU_OK(cuLaunchKernel(f, 1, 1, 1, 18, 1, 1, 0, nullptr, args, nullptr));
  // Mirrored at both ends without repeating the end samples.
  const std::vector<float> want = {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8, 7, 6, 5};
  EXPECT_EQ(out.get(), want);
  EXPECT_EQ(perm.get(), (std::vector<unsigned>{0, 4, 2, 6, 1, 5, 3, 7}));
}

}  // namespace
