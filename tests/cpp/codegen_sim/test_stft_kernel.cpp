// A whole power-of-two STFT kernel built from the generated stages compiles
// with the real NVRTC for every gate architecture and, run through the driver
// API on the CUDA stand-in, equals a long-double direct DFT of the
// reflect-padded, windowed frames in every output mode and precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mixed_fixtures.h"
#include "nvrtc_gate.h"
#include "sim_run.h"
#include "stft_kernel.h"

using namespace orvane::codegen;

namespace {

using cd = std::complex<long double>;

using mixed_test::from_half;
using mixed_test::pack;
using mixed_test::to_half;

// The value the device sees after storing v as type d.
double quantize(double v, Dtype d) {
  // The reference has to start from the value the device holds, otherwise the rounding of the
  // input would be counted as an error of the kernel.
  return d == Dtype::F16 ? from_half(to_half(v)) : d == Dtype::F32 ? static_cast<float>(v) : v;
}

// One kernel to plan, compile and run. in, dt and out are the types of the signal, the computation
// and the result, and may all differ.
struct Case {
  const char* name;
  Dtype dt, in, out;
  OutMode mode;
  int win_kind;  // 0 table, 1 Hann, 2 Hamming, 3 Blackman
  int n_fft, hop;
  // center pads n_fft / 2 reflected samples on both sides; without it frames start at the first
  // sample.
  bool center;
  int ept, fpb;  // overrides, 0: the planner's
  int batch, sig_len;
  // Passed to plan as its last argument; one row sets it, to 20000, and the others leave it at 0.
  int smem_cap;
  bool global_table = false;  // double: twiddles from a registered n_fft-entry table
};

std::ostream& operator<<(std::ostream& o, const Case& c) { return o << c.name; }

// The lengths are picked so that frame counts come out uneven. For 512 with hop 128 and 1300
// samples, centred, there are 1 + 1300 / 128 = 11 frames, which do not fill whole blocks of 8.
const Case kCases[] = {
    {"n4_f32_hann_complex", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 1, 4, 1, true, 0, 0, 2, 9, 0},
    {"n8_f64_hamming_mag_ept1", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Magnitude, 2, 8, 3, true, 1, 0, 1, 20, 0},
    {"n16_f32_table_power_oddhop", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Power, 0, 16, 5, true, 0, 0, 2, 40, 0},
    {"n32_f32_blackman_complex_ept2_vec", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 3, 32, 4, false, 2, 0,
     1, 100, 0},
    {"n64_f16_hann_complex", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::Complex, 1, 64, 16, true, 0, 0, 2, 300, 0},
    {"n128_f32_hann_db_oddlen", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::DB, 1, 128, 32, false, 0, 0, 1, 1001, 0},
    {"n256_f64_blackman_db_lut", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::DB, 3, 256, 64, true, 0, 0, 1, 1000, 0},
    {"n512_f32_hann_complex_fpb8_ragged", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Complex, 1, 512, 128, true, 0,
     0, 2, 1300, 0},
    {"n1024_f32_in16_out16_hamming_mag", Dtype::F32, Dtype::F16, Dtype::F16, OutMode::Magnitude, 2, 1024, 256, true,
     0, 0, 1, 3000, 0},
    {"n1024_f64_table_power_lutglobal_fpb2", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Power, 0, 1024, 200, true,
     0, 0, 1, 2500, 20000},
    {"n2048_f16_hann_db", Dtype::F16, Dtype::F16, Dtype::F16, OutMode::DB, 1, 2048, 512, true, 0, 0, 1, 4096, 0},
    {"n4096_f32_hann_power_ept16", Dtype::F32, Dtype::F32, Dtype::F32, OutMode::Power, 1, 4096, 1024, true, 16, 0, 1,
     5000, 0},
    {"n4096_f64_table_complex", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Complex, 0, 4096, 2048, true, 0, 0, 1,
     6001, 0},
    {"n256_f64_hann_power_global_table", Dtype::F64, Dtype::F64, Dtype::F64, OutMode::Power, 1, 256, 100, true, 0,
     0, 2, 700, 0, true},
    {"n64_f32_in16_blackman_complex_out16_fpb3", Dtype::F32, Dtype::F16, Dtype::F16, OutMode::Complex, 3, 64, 8,
     true, 0, 3, 2, 203, 0},
};

// Periodic window in long double, rounded to double once at the end. Kind 0 must not be passed: it
// would fall into the Blackman default, so the caller builds the table itself.
double window_value(int kind, int j, int n) {
  const long double x = 2.0L * 3.14159265358979323846264338327950288L * j / n;
  switch (kind) {
    case 1: return static_cast<double>(0.5L - 0.5L * std::cos(x));
    case 2: return static_cast<double>(0.54L - 0.46L * std::cos(x));
    default: return static_cast<double>(0.42L - 0.5L * std::cos(x) + 0.08L * std::cos(2 * x));
  }
}

class StftKernel : public test_kernels::OnDevice, public ::testing::WithParamInterface<Case> {};

TEST_P(StftKernel, CompilesForEveryArchAndMatchesDirectDft) {
  const Case& c = GetParam();
  const CudaBackend be;
  const int pad = c.center ? c.n_fft / 2 : 0;
  const int L = c.sig_len, n = c.n_fft, nb = n / 2 + 1;
  // Integer division drops a last frame that would not fit. For 1001 samples, n = 128, hop 32 and
  // no padding this is 1 + 873 / 32 = 28.
  const int frames = 1 + (L + 2 * pad - n) / c.hop;
  // The core is forced to 1, CooleyTukey, since that is the one stft_ct_source builds; left alone
  // the planner could pick another for the larger lengths.
  Spec s = plan(c.dt, n, c.hop, pad, L, frames, c.ept, c.fpb, c.mode, 1e-10, 0, 1, c.out, c.smem_cap);
  s.in_dtype = c.in;
  s.win_kind = c.win_kind;
  if (c.global_table) s.use_lut = false;
  ASSERT_EQ(s.core, Core::CooleyTukey);
  if (c.fpb > 1) {
    // An explicit request must survive planning, or the case would test a different block layout
    // from the one it names.
    ASSERT_EQ(s.fpb, c.fpb);
  }
  const std::string src = test_kernels::stft_ct_source(s, be, c.global_table);
  if (c.global_table) {
    // Both checks are needed to know that the table route was taken: stage twiddles are read from
    // the table and none is computed in the kernel.
    ASSERT_NE(src.find("= tw[("), std::string::npos);
    ASSERT_EQ(src.find("sincos("), std::string::npos);
  }
  EXPECT_EQ(orvane::testing::nvrtc_gate(src), "");

  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, arch(), &mod, "orvane_stft");
  ASSERT_NE(f, nullptr);

  // Signal: noise plus a tone, quantised as the kernel's input type.
  std::vector<double> y(static_cast<size_t>(c.batch) * L);
  // The seed depends on the length and the hop, so each run of a case gets the same noise.
  std::uint64_t st = 0x9e3779b97f4a7c15ull ^ static_cast<std::uint64_t>(n * 131 + c.hop);
  for (size_t i = 0; i < y.size(); ++i) {
    st = st * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the top 53 bits, which a double holds exactly; divided by 2^53 and shifted
    // they give noise in [-0.5, 0.5).
    const double u = static_cast<double>(st >> 11) / 9007199254740992.0 - 0.5;
    // The tone restarts in each batch row because of i % L, while the noise runs on, so the rows
    // differ and a mix-up of batches shows.
    y[i] = quantize(0.5 * u + 0.2 * std::sin(0.37 * static_cast<double>(i % L)), c.in);
  }
  std::vector<double> win(n);
  for (int j = 0; j < n; ++j)
    win[j] = c.win_kind == 0 ? quantize(0.3 + 0.7 * std::fabs(std::sin(1.3 * j + 0.1)), c.dt) : window_value(c.win_kind, j, n);
  // Twiddle table of double kernels: N/2 FFT twiddles, then N recombination twiddles.
  const int N = n / 2;
  std::vector<double> tw;
  const long double pi = 3.14159265358979323846264338327950288L;
  // One table of n steps serves both uses, as a twiddle of the half-length transform is every
  // second entry of it.
  if (c.global_table) {
    for (int k = 0; k < n; ++k) {
      tw.push_back(static_cast<double>(std::cos(-2 * pi * k / n)));
      tw.push_back(static_cast<double>(std::sin(-2 * pi * k / n)));
    }
  } else {
    // Two tables back to back, with the recombination part starting at complex entry N/2. For n =
    // 1024 that is 256 entries in steps of 2 pi / 512, then 512 entries in steps of 2 pi / 1024.
    for (int k = 0; k < N / 2; ++k) {
      tw.push_back(static_cast<double>(std::cos(-2 * pi * k / N)));
      tw.push_back(static_cast<double>(std::sin(-2 * pi * k / N)));
    }
    for (int k = 0; k < N; ++k) {
      tw.push_back(static_cast<double>(std::cos(-2 * pi * k / n)));
      tw.push_back(static_cast<double>(std::sin(-2 * pi * k / n)));
    }
  }
  test_kernels::DevMem dy(pack(y, c.in)), dwin(pack(win, c.dt)), dtw(pack(tw, c.dt));
  const int per_bin = c.mode == OutMode::Complex ? 2 : 1;
  const size_t out_n = static_cast<size_t>(c.batch) * frames * nb * per_bin;
  // The 0xff fill is NaN in all three output types, so an element the kernel leaves out fails its
  // comparison.
  test_kernels::DevMem dout(std::vector<unsigned char>(out_n * (c.out == Dtype::F16 ? 2 : c.out == Dtype::F32 ? 4 : 8), 0xff));

  const int smem = s.shared_bytes();
  // 49152 bytes is the default limit for dynamic shared memory. A larger request has to be
  // announced on the function before the launch.
  if (smem > 49152) {
    ASSERT_EQ(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, smem), CUDA_SUCCESS);
  }
  int nframes = frames, siglen = L;
  void* args[] = {&dy.p, &dout.p, &dtw.p, &dwin.p, &nframes, &siglen};
  // The x dimension of the grid runs over blocks of frames and the y dimension over the batch.
  ASSERT_EQ(cuLaunchKernel(f, s.grid_x(), c.batch, 1, s.block(), 1, 1, smem, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<unsigned char> raw(out_n * (c.out == Dtype::F16 ? 2 : c.out == Dtype::F32 ? 4 : 8));
  ASSERT_EQ(cuMemcpyDtoH(raw.data(), dout.p, raw.size()), CUDA_SUCCESS);
  // Threads run from the highest id down between barriers on the stand-in:
  // a missing barrier changes the result (a device ignores the variable).
  const char* order = std::getenv("CUDASIM_THREAD_ORDER");
  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  // Afterwards order serves just to tell whether the variable was set.
  const std::string saved = order ? order : "";
  setenv("CUDASIM_THREAD_ORDER", "reverse", 1);
  // The first result is already in raw. Refilling the buffer keeps the second run from passing on
  // values left by the first.
  ASSERT_EQ(cuMemsetD8(dout.p, 0xff, raw.size()), CUDA_SUCCESS);
  ASSERT_EQ(cuLaunchKernel(f, s.grid_x(), c.batch, 1, s.block(), 1, 1, smem, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  if (order) {
    setenv("CUDASIM_THREAD_ORDER", saved.c_str(), 1);
  } else {
    unsetenv("CUDASIM_THREAD_ORDER");
  }
  // The comparison is byte for byte, with no tolerance: the same arithmetic in another thread
  // order has to give identical bits.
  EXPECT_TRUE(dout.get() == raw) << "the result depends on the order of the threads";
  const std::vector<double> got = mixed_test::unpack(raw.data(), raw.size() * 2 / cbytes_of(c.out), c.out);
  cuModuleUnload(mod);

  // Reference: numpy-style single-fold reflect padding, then a direct DFT.
  std::vector<cd> ref(static_cast<size_t>(c.batch) * frames * nb);
  std::vector<cd> ex(n);
  // One turn of exact twiddles; the sum below reduces j*k modulo n to an index, so no large angle
  // loses precision.
  for (int m = 0; m < n; ++m) ex[m] = std::polar(1.0L, -2 * pi * m / n);
  double amax = 0;
  for (int b = 0; b < c.batch; ++b) {
    // The edge sample is not repeated. With pad = 2 and L = 9 the row becomes y2 y1, y0 to y8, y7
    // y6. A single fold needs pad to be at most L - 1.
    std::vector<long double> padded;
    for (int i = pad; i >= 1; --i) padded.push_back(y[b * L + i]);
    for (int i = 0; i < L; ++i) padded.push_back(y[b * L + i]);
    for (int i = L - 2; i >= L - 1 - pad; --i) padded.push_back(y[b * L + i]);
    for (int t = 0; t < frames; ++t)
      for (int k = 0; k < nb; ++k) {
        cd acc = 0;
        for (int j = 0; j < n; ++j) acc += padded[t * c.hop + j] * static_cast<long double>(win[j]) * ex[(1LL * j * k) % n];
        ref[(static_cast<size_t>(b) * frames + t) * nb + k] = acc;
        // The largest bin over all batches and frames sets the scale of the error bounds, because
        // a small bin carries rounding from the large ones.
        amax = std::max(amax, static_cast<double>(std::abs(acc)));
      }
  }

  const double log2n = std::log2(static_cast<double>(n));
  const double base = c.dt == Dtype::F64 ? 1e-12 : c.dt == Dtype::F32 ? 3e-6 : 2e-3;
  const bool half_io = c.in == Dtype::F16 || c.out == Dtype::F16;
  // Half input or output adds a fixed 1e-3 on top of the growth with log2 n: float compute at n =
  // 1024 gives 3e-5 + 1e-3.
  const double tol = base * log2n + (half_io ? 1e-3 : 0.0);
  int bad = 0;
  for (size_t i = 0; i < ref.size() && bad < 5; ++i) {
    const double re = static_cast<double>(ref[i].real()), im = static_cast<double>(ref[i].imag());
    const double a = std::hypot(re, im);
    bool ok;
    double g = got[i * per_bin], want;
    switch (c.mode) {
      case OutMode::Complex:
        want = re;
        ok = std::hypot(g - re, got[i * 2 + 1] - im) <= tol * amax;
        break;
      case OutMode::Magnitude:
        want = a;
        ok = std::fabs(g - a) <= tol * amax;
        break;
      case OutMode::Power:
        want = a * a;
        // If the magnitude is off by e, its square is off by 2*a*e + e*e; the bound puts in a =
        // amax and e = tol * amax.
        ok = std::fabs(g - a * a) <= (2 * tol + tol * tol) * amax * amax;
        break;
      default: {
        want = 10 * std::log10(a * a + 1e-10);
        const double slack = half_io ? 0.02 + 1e-3 * std::fabs(want) : 0.0;
        // An error e in the magnitude moves the level by about 8.7 * e / a dB, which explodes for
        // small a. Bins under 5% of the maximum therefore need to be finite and nothing more, and
        // that test also catches the NaN fill.
        ok = std::isfinite(g) && (a < 0.05 * amax || std::fabs(g - want) <= 8.7 * tol * amax / a + slack);
      }
    }
    if (!ok) {
      ++bad;
      ADD_FAILURE() << c.name << ": element " << i << " (frame " << (i / nb) % frames << ", bin " << i % nb
                    << ") got " << g << " want " << want << " (max |X| " << amax << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StftKernel, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
