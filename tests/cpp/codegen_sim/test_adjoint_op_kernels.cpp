// Gradient kernels of the constant-Q transform and the staged mel adjoint:
// every text compiles on every gate architecture; the transposed half-band
// decimation satisfies <D x, y> = <x, D^T y> against the forward kernel; the
// mel coefficient and pack kernels equal a direct sum over a bank in which
// every bin lies in three or more bands.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/ops/cqt.h"
#include "codegen/ops/cqt_adjoint.h"
#include "codegen/ops/mel_adjoint.h"
#include "codegen/spec.h"
#include "nvrtc_gate.h"
#include "sim_run.h"

using namespace orvane::codegen;

namespace {

// The gate tests only compile emitted text over nested loops of types, modes and lengths, and one
// test searches it for constants. The device tests compile and load kernels, launch them through
// run(), and compare the copied-back results with values computed on the host in double. Outputs
// are prefilled with 0xff bytes, which read as NaN in float and double, so an element that a
// kernel skips makes the comparison fail. The decimation check needs the forward and adjoint
// kernels on the same taps, and the mel check must run the coefficient kernel before the pack
// kernel that reads its output.
const Dtype kCompute[] = {Dtype::F32, Dtype::F64};
const OutMode kModes[] = {OutMode::Complex, OutMode::Magnitude, OutMode::Power, OutMode::DB};

TEST(AdjointOpGate, EveryConstantQAdjointTextCompiles) {
  const CudaBackend be;
  for (Dtype dt : kCompute) {
    for (OutMode m : kModes) EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cqt_gc(dt, m, be)), "") << int(dt) << int(m);
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cqt_reduce_adj(dt, be)), "");
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_hbdec_adj(dt, be)), "");
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cqt_add_slice(dt, be)), "");
  }
}

TEST(AdjointOpGate, EveryMelAdjointTextCompiles) {
  const CudaBackend be;
  for (Dtype dt : kCompute)
    for (int pw : {1, 2}) {
      // The bin count 257 is 512 / 2 + 1. The db and pw flags are independent, so each of the four
      // combinations gives its own text.
      for (bool db : {false, true})
        EXPECT_EQ(orvane::testing::nvrtc_gate(emit_mel_adjoint_coef(40, 257, 256, dt, be, db, pw, 1e-10)), "")
            << int(dt) << pw << db;
      // One even and one odd length: the pack kernel gets 257 bins for 512 and 8 bins for 15.
      for (int n : {512, 15})
        for (bool conj : {true, false})
          EXPECT_EQ(orvane::testing::nvrtc_gate(emit_mel_adjoint_pack(n, 40, n / 2 + 1, 256, dt, be, pw, conj)), "")
              << int(dt) << pw << n << conj;
    }
}

// Builds a small spec whose hop and padding follow from n_fft, so a caller varies only what
// changes the emitted text.
Spec mel_adjoint_spec(Dtype dt, int n_fft, int mel_pow, OutMode mode, bool det, int win_kind) {
  Spec s;
  s.dtype = s.in_dtype = s.out_dtype = dt;
  s.n_fft = n_fft;
  // Integer division gives hop 4 for 16, 3 for 15 and 5 for 22. The fallback to 1 keeps the hop
  // positive for lengths below 4.
  s.hop = n_fft / 4 > 0 ? n_fft / 4 : 1;
  s.pad = n_fft / 2;
  s.n_frames = 4;
  s.fpb = 1;
  s.n_mels = 7;
  s.mel_pow = mel_pow;
  s.out_mode = mode;
  s.eps = 1e-10;
  s.win_kind = win_kind;
  s.deterministic = det;
  return s;
}

// The fused kernel for power-of-two, even mixed, odd and Rader lengths,
// magnitudes and powers, dB and plain, slot and atomic write-back, a named
// window and a window table.
TEST(AdjointOpGate, EveryFusedMelAdjointTextCompiles) {
  const CudaBackend be;
  int i = 0;
  for (Dtype dt : kCompute)
    for (int n : {16, 12, 15, 22})
      for (int pw : {1, 2})
        for (OutMode m : {OutMode::Power, OutMode::DB}) {
          const bool det = (i & 1) != 0;
          // The counter numbers the texts from 0, and numbers 0, 3, 6 and so on take window kind
          // 0. The increment sits here, after det has read the parity, so both settings come from
          // the same number.
          const int win = (i++ % 3 == 0) ? 0 : 1;
          EXPECT_EQ(orvane::testing::nvrtc_gate(emit_mel_adjoint(mel_adjoint_spec(dt, n, pw, m, det, win), be)), "")
              << int(dt) << " n " << n << " pow " << pw << " mode " << int(m);
        }
}

// Generated constants carry all their digits: 20/ln 10 in the constant-Q dB
// gradient, 10/ln 10 and EPS in the mel dB coefficient.
TEST(AdjointOpGate, DbConstantsArePrintedInFull) {
  const CudaBackend be;
  // The expected text goes through Builder::fmt, so this ties the emitter to that formatter. A
  // constant printed with fewer digits would not contain the string.
  EXPECT_NE(emit_cqt_gc(Dtype::F64, OutMode::DB, be).find(orvane::codegen::Builder::fmt(8.685889638065037)), std::string::npos);
  // This eps needs 17 significant digits, so a shortened print cannot match by luck.
  const std::string coef = emit_mel_adjoint_coef(8, 9, 256, Dtype::F64, be, true, 2, 1.2345678901234567e-7);
  EXPECT_NE(coef.find(orvane::codegen::Builder::fmt(4.342944819032518)), std::string::npos);
  const std::string fused = emit_mel_adjoint(mel_adjoint_spec(Dtype::F64, 16, 2, OutMode::DB, true, 1), be);
  EXPECT_NE(fused.find(orvane::codegen::Builder::fmt(4.342944819032518)), std::string::npos);
  EXPECT_NE(coef.find("#define EPS " + orvane::codegen::Builder::fmt(1.2345678901234567e-7)), std::string::npos);
}

// The using-declaration makes arch() public, which lets the free function template below call it
// as AdjointOps::arch() without a fixture object.
class AdjointOps : public test_kernels::OnDevice {
 public:
  using test_kernels::OnDevice::arch;
};

using test_kernels::bytes_of;
using test_kernels::values_of;

// One 256-thread launch over count elements of `rows` rows.
void run(CUfunction f, int64_t count, int rows, void** args) {
  // Rounding up covers a count that 256 does not divide: 101 elements take one block, and its
  // other 155 threads have no element. Rows are spread over the grid's y dimension. A failed
  // ASSERT leaves only this function, so the caller carries on.
  ASSERT_EQ(cuLaunchKernel(f, static_cast<unsigned>((count + 255) / 256), rows, 1, 256, 1, 1, 0, nullptr, args,
                           nullptr),
            CUDA_SUCCESS);
  // Launches are asynchronous, so this wait comes before anything reads results or unloads the
  // module, and it also reports errors raised while the kernel ran.
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
}

// Runs D on a random x and its transpose on a random y, then compares the two inner products row
// by row. They agree for arbitrary vectors only if the second kernel is the exact transpose,
// including at the row ends.
template <typename T>
void check_hbadj(int n, int rows) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CudaBackend be;
  CUmodule md = nullptr, ma = nullptr;
  CUfunction fd = test_kernels::load_kernel(emit_hb_decimate(dt, dt, be), AdjointOps::arch(), &md, "orvane_hbdec");
  CUfunction fa = test_kernels::load_kernel(emit_hbdec_adj(dt, be), AdjointOps::arch(), &ma, "orvane_hbadj");
  ASSERT_NE(fd, nullptr);
  ASSERT_NE(fa, nullptr);
  // The output length rounds up, so 33 samples give 17 and a single sample gives 1.
  const int64_t on = (n + 1) / 2;
  std::mt19937 gen(n + 7);
  std::normal_distribution<double> nd;
  std::vector<T> x(static_cast<size_t>(rows) * n), y(static_cast<size_t>(rows * on)), taps(65);
  for (auto& v : x) v = static_cast<T>(nd(gen));
  for (auto& v : y) v = static_cast<T>(nd(gen));
  // Random taps have no symmetry, so a transpose that walked the filter in the wrong direction
  // would be caught.
  for (auto& v : taps) v = static_cast<T>(nd(gen));
  test_kernels::DevMem dx(bytes_of(x)), dy(bytes_of(y)), dtaps(bytes_of(taps));
  test_kernels::DevMem ddx(std::vector<unsigned char>(y.size() * sizeof(T), 0xff));
  test_kernels::DevMem dty(std::vector<unsigned char>(x.size() * sizeof(T), 0xff));  // every sample assigned
  // The launch copies each argument from the address it is given, so the lengths need variables as
  // wide as the kernel's 64-bit parameters. The int n could not be passed directly.
  int64_t n64 = n, on64 = on;
  void* a1[] = {&dx.p, &ddx.p, &dtaps.p, &n64, &on64};
  // The forward kernel runs over the on outputs and the adjoint over the n inputs. Both take
  // input, output, taps, n and on in that order.
  run(fd, on, rows, a1);
  void* a2[] = {&dy.p, &dty.p, &dtaps.p, &n64, &on64};
  run(fa, n, rows, a2);
  const auto Dx = values_of<T>(ddx), DTy = values_of<T>(dty);
  cuModuleUnload(md);
  cuModuleUnload(ma);
  for (int r = 0; r < rows; ++r) {
    double lhs = 0, rhs = 0, mag = 0;
    for (int64_t j = 0; j < on; ++j) {
      lhs += double(Dx[r * on + j]) * double(y[r * on + j]);
      // The sum of absolute terms scales the tolerance, because the signed sum can cancel to
      // almost nothing while its rounding error does not.
      mag += std::fabs(double(Dx[r * on + j]) * double(y[r * on + j]));
    }
    for (int64_t i = 0; i < n; ++i) rhs += double(x[r * n + i]) * double(DTy[r * n + i]);
    EXPECT_NEAR(lhs, rhs, (sizeof(T) == 8 ? 1e-12 : 1e-5) * (mag + 1)) << "n " << n << " row " << r;
  }
}

TEST_F(AdjointOps, TransposedDecimationMatchesTheForwardByInnerProducts) {
  for (int n : {1, 2, 31, 32, 33, 101}) {
    check_hbadj<double>(n, 2);
    check_hbadj<float>(n, 1);
  }
}

// Coefficients then packed spectrum gradient of R rows against the direct
// chain rule, for power (mel_pow 2) and magnitude (mel_pow 1), plain and dB,
// with a dense overlapping bank (every bin in every band but a few zeros)
// and strided gradients ((item, frame, band) layout).
TEST_F(AdjointOps, MelCoefficientsAndPackEqualTheDirectChainRule) {
  const CudaBackend be;
  // With n = 14 there are 8 bins, and 2 items of 3 frames give 6 rows.
  const int n = 14, nb = n / 2 + 1, n_mels = 5, NF = 3, B = 2, R = B * NF;
  const double eps = 1e-10;
  std::mt19937 gen(3);
  std::normal_distribution<double> nd;
  std::vector<double> fb(static_cast<size_t>(n_mels) * nb);
  // The zeros fall at indices 3, 10, 17, 24, 31 and 38, which are six different bins, so each bin
  // still lies in at least four of the five bands.
  for (size_t i = 0; i < fb.size(); ++i) fb[i] = (i % 7 == 3) ? 0.0 : std::fabs(nd(gen));
  std::vector<std::complex<double>> X(static_cast<size_t>(R) * nb);
  for (auto& v : X) v = {nd(gen), nd(gen)};
  X[2] = 0;  // a zero bin: no magnitude gradient
  std::vector<double> g(static_cast<size_t>(R) * n_mels);
  for (auto& v : g) v = nd(gen);
  // Compressed rows (full rows here) and the transposed bank.
  std::vector<int> lo(n_mels, 0), off(n_mels + 1), boff(nb + 1, 0), band;
  std::vector<double> w, bw;
  // Each band stores all 8 bins from bin 0, so band m starts at m * 8 and the zero weights are
  // stored too.
  for (int m = 0; m <= n_mels; ++m) off[m] = m * nb;
  w = fb;
  // Regroups the bank by bin: the entries of bin k lie from boff[k] up to boff[k + 1] in band and
  // bw. Zero weights are left out here, so 34 of the 40 remain.
  for (int k = 0; k < nb; ++k) {
    for (int m = 0; m < n_mels; ++m)
      if (fb[m * nb + k] != 0.0) {
        band.push_back(m);
        bw.push_back(fb[m * nb + k]);
      }
    boff[k + 1] = static_cast<int>(band.size());
  }
  test_kernels::DevMem dX(bytes_of(X)), dg(bytes_of(g)), dlo(bytes_of(lo)), doff(bytes_of(off)), dw(bytes_of(w));
  test_kernels::DevMem dboff(bytes_of(boff)), dband(bytes_of(band)), dbw(bytes_of(bw));
  for (int pw : {1, 2})
    for (bool db : {false, true}) {
      CUmodule mc = nullptr, mp = nullptr;
      CUfunction fc = test_kernels::load_kernel(emit_mel_adjoint_coef(n_mels, nb, 256, Dtype::F64, be, db, pw, eps),
                                                arch(), &mc, "orvane_meladjcoef");
      CUfunction fp = test_kernels::load_kernel(emit_mel_adjoint_pack(n, n_mels, nb, 256, Dtype::F64, be, pw), arch(),
                                                &mp, "orvane_meladjpack");
      test_kernels::DevMem dcoef(std::vector<unsigned char>(static_cast<size_t>(R) * n_mels * 8, 0xff));
      test_kernels::DevMem dout(std::vector<unsigned char>(static_cast<size_t>(R) * n * 16, 0xff));
      int nf = NF;
      // Strides for items, bands and frames. Row 4 is item 1, frame 1, and starts at 15 + 5 = 20,
      // which equals r * n_mels in the reference below.
      int64_t sb = int64_t(NF) * n_mels, sk = 1, st = n_mels, row0 = 0;
      void* ac[] = {&dg.p, &dX.p, &dlo.p, &doff.p, &dw.p, &dcoef.p, &nf, &sb, &sk, &st, &row0};
      // The coefficients must be complete before the pack launch, which takes dcoef as an input.
      run(fc, n_mels, R, ac);
      void* ap[] = {&dX.p, &dcoef.p, &dboff.p, &dband.p, &dbw.p, &dout.p, &row0};
      run(fp, n, R, ap);
      const auto out = values_of<std::complex<double>>(dout);
      cuModuleUnload(mc);
      cuModuleUnload(mp);
      for (int r = 0; r < R; ++r) {
        std::vector<double> coef(n_mels);
        for (int m = 0; m < n_mels; ++m) {
          double acc = 0;
          for (int k = 0; k < nb; ++k) {
            const double a = std::abs(X[r * nb + k]);
            acc += fb[m * nb + k] * (pw == 1 ? a : a * a);
          }
          const double gv = g[r * n_mels + m];
          // The derivative of 10 log10(acc + eps) is 10 / ln 10 / (acc + eps). Without dB the
          // incoming gradient passes through unchanged.
          coef[m] = db ? 10.0 / std::log(10.0) * gv / (acc + eps) : gv;
        }
        for (int k = 0; k < n; ++k) {
          // Output rows are n wide but only the first nb bins carry a gradient, so bins 8 to 13
          // must come back as exact zeros within the tolerance.
          std::complex<double> want = 0;
          if (k < nb) {
            double gp = 0;
            for (int m = 0; m < n_mels; ++m) gp += fb[m * nb + k] * coef[m];
            const double a = std::abs(X[r * nb + k]);
            // A power contributes 2 X and a magnitude X / |X|, hence the factors 2 * gp and gp /
            // a. The threshold gives the zero bin a gradient of 0 instead of a division by zero.
            const double c = pw == 1 ? (a > 1e-12 ? gp / a : 0.0) : 2 * gp;
            want = c * std::conj(X[r * nb + k]);
          }
          const auto got = out[static_cast<size_t>(r) * n + k];
          EXPECT_NEAR(got.real(), want.real(), 1e-12 * (1 + std::abs(want))) << pw << db << " r" << r << " k" << k;
          EXPECT_NEAR(got.imag(), want.imag(), 1e-12 * (1 + std::abs(want))) << pw << db << " r" << r << " k" << k;
        }
      }
    }
}

}  // namespace
