// The element-wise kernels of FFT convolution, cepstra and the constant-Q forward
// pass: every text the emitters can produce compiles on every gate
// architecture, and the half-band decimation runs on the stand-in against a
// direct sum over its taps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codegen/backend.h"
#include "codegen/ops/cepstra.h"
#include "codegen/ops/conv.h"
#include "codegen/ops/cqt.h"
#include "nvrtc_gate.h"
#include "sim_run.h"

using namespace orvane::codegen;

namespace {

// The gate tests loop over compute types, I/O types and flags and expect an empty string from the
// compiler gate for each text, while two text tests compare or search the source itself. The
// device tests follow one pattern: seeded random host data is uploaded, the kernel is loaded by
// name and launched in 256-thread blocks, the context is synchronized, and the result is copied
// back before the module is unloaded. The expected values come from plain double loops that spell
// out the array layouts and boundary rules the kernels must keep.
const Dtype kCompute[] = {Dtype::F32, Dtype::F64};

// The I/O types a driver of compute type dt passes: its own, or half.
std::vector<Dtype> io_of(Dtype dt) { return {dt, Dtype::F16}; }

TEST(ConvKernelGate, EveryConvolutionTextCompiles) {
  const CudaBackend be;
  for (Dtype dt : kCompute) {
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_conv_mul(dt, be)), "");
    for (Dtype io : io_of(dt)) {
      EXPECT_EQ(orvane::testing::nvrtc_gate(emit_conv_slice(dt, io, be)), "") << int(dt) << int(io);
      // The row sum and the stage exist in real and complex form. The stage adds two more flags,
      // so each pair of types gives eight stage texts.
      for (bool cplx : {false, true}) {
        EXPECT_EQ(orvane::testing::nvrtc_gate(emit_conv_rowsum(dt, io, cplx, be)), "");
        for (bool rev : {false, true})
          for (bool cj : {false, true})
            EXPECT_EQ(orvane::testing::nvrtc_gate(emit_conv_stage(dt, io, cplx, rev, cj, be)), "")
                << int(dt) << int(io) << cplx << rev << cj;
      }
    }
  }
}

// Compares whole texts for equality: a flag or type that has no effect must leave no trace in the
// source, so equivalent requests produce one identical kernel.
TEST(ConvKernelGate, RealTextsNeverConjugateAndComplexTextsNeverUseHalf) {
  const CudaBackend be;
  for (Dtype dt : kCompute) {
    // For real data conjugation changes nothing, so the last flag must be ignored.
    EXPECT_EQ(emit_conv_stage(dt, dt, false, true, true, be), emit_conv_stage(dt, dt, false, true, false, be));
    // Complex data stays in the compute type, so asking for half must give the same text as asking
    // for dt.
    EXPECT_EQ(emit_conv_stage(dt, Dtype::F16, true, true, true, be), emit_conv_stage(dt, dt, true, true, true, be));
    EXPECT_EQ(emit_conv_rowsum(dt, Dtype::F16, true, be), emit_conv_rowsum(dt, dt, true, be));
    // An I/O type other than half means the compute type.
    const Dtype other = dt == Dtype::F32 ? Dtype::F64 : Dtype::F32;
    EXPECT_EQ(emit_conv_slice(dt, other, be), emit_conv_slice(dt, dt, be));
  }
}

TEST(CqtKernelGate, EveryConstantQTextCompiles) {
  const CudaBackend be;
  for (Dtype dt : kCompute)
    for (Dtype io : io_of(dt)) {
      EXPECT_EQ(orvane::testing::nvrtc_gate(emit_hb_decimate(dt, io, be)), "");
      EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cqt_pad(dt, io, be)), "");
      for (OutMode m : {OutMode::Complex, OutMode::Magnitude, OutMode::Power, OutMode::DB})
        EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cqt_reduce(dt, m, io, be)), "") << int(dt) << int(io) << int(m);
      // A single class is the smallest possible fold, and 12 is the usual octave.
      for (int n_chroma : {1, 12})
        EXPECT_EQ(orvane::testing::nvrtc_gate(emit_chroma_fold(dt, n_chroma, io, be)), "") << int(dt) << int(io);
    }
  // The chroma adjoint takes no I/O type, so it stays outside the loop over them.
  for (Dtype dt : kCompute) EXPECT_EQ(orvane::testing::nvrtc_gate(emit_chroma_adj(dt, 12, be)), "");
}

// Exposes arch() publicly so that check_hbdec, which is not a member, can compile for the device
// at hand.
class HalfBand : public test_kernels::OnDevice {
 public:
  using test_kernels::OnDevice::arch;
};

using test_kernels::bytes_of;

// Decimates rows of random samples by two and checks each output against a filter sum written out
// in double. T picks both the kernel's type and the tolerance.
template <typename T>
void check_hbdec(int n, int rows) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CudaBackend be;
  const std::string src = emit_hb_decimate(dt, dt, be);
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(src, HalfBand::arch(), &mod, "orvane_hbdec");
  ASSERT_NE(f, nullptr);
  // Seeding with n makes a failure at a given length repeatable.
  std::mt19937 gen(n);
  std::normal_distribution<double> nd;
  std::vector<T> x(static_cast<size_t>(rows) * n), taps(65);
  for (auto& v : x) v = static_cast<T>(nd(gen));
  for (auto& v : taps) v = static_cast<T>(nd(gen));
  // An odd row keeps its last sample: 101 inputs give 51 outputs, the last one centred on input
  // 100.
  const int64_t on = (n + 1) / 2;
  test_kernels::DevMem dx(bytes_of(x)), dtaps(bytes_of(taps));
  // Bytes of 0xff read as NaN, so an output the kernel never wrote fails the comparison below.
  test_kernels::DevMem dout(std::vector<unsigned char>(static_cast<size_t>(rows * on) * sizeof(T), 0xff));
  int64_t n64 = n, on64 = on;
  void* args[] = {&dx.p, &dout.p, &dtaps.p, &n64, &on64};
  // Blocks in x cover the outputs of one row, rounded up, and y runs over the rows. Even 51
  // outputs occupy a full block of 256 threads, so the surplus threads have no output of their
  // own.
  ASSERT_EQ(cuLaunchKernel(f, static_cast<unsigned>((on + 255) / 256), rows, 1, 256, 1, 1, 0, nullptr, args,
                           nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<T> got(static_cast<size_t>(rows * on));
  const auto raw = dout.get();
  std::memcpy(got.data(), raw.data(), raw.size());
  cuModuleUnload(mod);
  // The filter centred on input 2j: the centre tap and every odd tap, zero
  // outside the row; the even taps other than the centre count as zero.
  for (int r = 0; r < rows; ++r)
    for (int64_t j = 0; j < on; ++j) {
      double want = 0, mag = 0;
      for (int t = 0; t < 65; ++t) {
        // That leaves the centre tap 32 and the 32 odd taps. The skipped taps hold random values
        // here, not zeros, so a kernel that used them would give a different sum.
        if (t != 32 && t % 2 == 0) continue;
        // For j = 0 tap 32 meets input 0, tap 33 meets input 1, and tap 31 would meet input -1,
        // which lies outside the row and adds nothing.
        const int64_t i = 2 * j + t - 32;
        if (i < 0 || i >= n) continue;
        const double term = static_cast<double>(taps[t]) * static_cast<double>(x[static_cast<size_t>(r * n + i)]);
        want += term;
        mag += std::fabs(term);
      }
      // The bound grows with the sum of absolute terms, so it follows the rounding error even
      // where the signed sum cancels. The added 1 keeps it usable when few taps reach the row.
      const double tol = (sizeof(T) == 8 ? 1e-14 : 2e-6) * (mag + 1);
      EXPECT_NEAR(got[static_cast<size_t>(r * on + j)], want, tol) << "n " << n << " row " << r << " j " << j;
    }
}

TEST_F(HalfBand, DecimationEqualsTheDirectFilter) {
  // The filter reaches 32 samples to each side, so 31, 32 and 33 straddle that reach and 1 and 2
  // are almost all boundary. At 101 the outputs 16 to 34 see the whole filter inside the row.
  for (int n : {1, 2, 31, 32, 33, 101}) {
    check_hbdec<double>(n, 2);
    check_hbdec<float>(n, 1);
  }
}

}  // namespace

namespace {

TEST(CepstraKernelGate, EveryCepstraTextCompiles) {
  const CudaBackend be;
  for (Dtype dt : kCompute) {
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cepstra_maxidx(dt, be)), "");
    // The first two arguments are the input and output coefficient counts, as the gradient test
    // below passes them.
    EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cepstra_csum(13, 5, dt, be)), "");
    for (bool clamp : {false, true}) EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cepstra_adj(13, 5, dt, clamp, be)), "");
    for (Dtype io : io_of(dt)) {
      EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cepstra_max(dt, io, be)), "");
      for (bool clamp : {false, true})
        EXPECT_EQ(orvane::testing::nvrtc_gate(emit_cepstra(13, 5, dt, io, clamp, be)), "") << int(dt) << int(io);
    }
  }
}

TEST(CepstraKernelText, WithoutTheFloorNoPeakIsRead) {
  const CudaBackend be;
  const std::string src = emit_cepstra(13, 5, Dtype::F32, Dtype::F32, false, be);
  // Cuts the text at the end of a parameter list, so a parameter name in that signature does not
  // count as a read. Only uses after it can make the next two checks fail.
  const std::string body = src.substr(src.find(") {"));
  EXPECT_EQ(body.find("peak"), std::string::npos);
  EXPECT_EQ(body.find("topdb"), std::string::npos);
  EXPECT_NE(emit_cepstra(13, 5, Dtype::F32, Dtype::F32, true, be).find("if (v < lo) v = lo;"), std::string::npos);
}

// Gives the tie test a device context and re-exports arch() like the other fixtures.
class CepstraMax : public test_kernels::OnDevice {
 public:
  using test_kernels::OnDevice::arch;
};

// Equal maxima anywhere in an item resolve to the lowest position, whichever
// threads of the block scanned them.
TEST_F(CepstraMax, TiesGoToTheLowestPosition) {
  const CudaBackend be;
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(emit_cepstra_maxidx(Dtype::F64, be), arch(), &mod, "orvane_cepmaxi");
  ASSERT_NE(f, nullptr);
  const int64_t n = 1000;
  // (positions holding the maximum, expected index)
  const std::vector<std::pair<std::vector<int64_t>, int64_t>> cases = {
      {{64, 128}, 64}, {{128, 64 + 256}, 128}, {{999, 300, 5}, 5}, {{255, 256}, 255}, {{0}, 0}, {{700}, 700}};
  std::vector<double> m(cases.size() * n);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-50.0, 10.0);
  for (auto& v : m) v = u(gen);
  // The background stays below 10, so the planted 20 is the maximum, and it ties exactly because
  // the same value is stored each time.
  for (size_t c = 0; c < cases.size(); ++c)
    for (int64_t p : cases[c].first) m[c * n + p] = 20.0;
  test_kernels::DevMem dm(bytes_of(m));
  test_kernels::DevMem dpeak(std::vector<unsigned char>(cases.size() * 8, 0));
  test_kernels::DevMem didx(std::vector<unsigned char>(cases.size() * 8, 0));
  int64_t n64 = n;
  void* args[] = {&dm.p, &dpeak.p, &didx.p, &n64};
  // One block handles one item, so the grid is as wide as the list of cases. The launch reserves
  // 4096 bytes of dynamic shared memory, 16 for each of the 256 threads.
  ASSERT_EQ(cuLaunchKernel(f, static_cast<unsigned>(cases.size()), 1, 1, 256, 1, 1, 4096, nullptr, args, nullptr),
            CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  std::vector<double> peak(cases.size());
  std::vector<int64_t> idx(cases.size());
  std::memcpy(peak.data(), dpeak.get().data(), peak.size() * 8);
  std::memcpy(idx.data(), didx.get().data(), idx.size() * 8);
  cuModuleUnload(mod);
  for (size_t c = 0; c < cases.size(); ++c) {
    // Exact equality is right here, since a maximum is one of the inputs and involves no rounding.
    EXPECT_EQ(peak[c], 20.0);
    EXPECT_EQ(idx[c], cases[c].second) << "case " << c;
  }
}

}  // namespace

namespace {

// Shared by the two gradient tests below, which need a device context and its architecture.
class AdjointKernels : public test_kernels::OnDevice {
 public:
  using test_kernels::OnDevice::arch;
};

// Copies a whole device buffer into a typed vector, taking the element count from the buffer's
// byte size. Call it only after the context has been synchronized.
template <typename T>
std::vector<T> values_from(const test_kernels::DevMem& m) {
  std::vector<T> v(m.bytes / sizeof(T));
  const auto raw = m.get();
  std::memcpy(v.data(), raw.data(), raw.size());
  return v;
}

// The cepstra gradient in double: the transposed DCT where the forward pass
// kept the value, and the floored entries' share added at the maximum.
TEST_F(AdjointKernels, CepstraAdjointEqualsTheDirectGradient) {
  const CudaBackend be;
  // M is laid out as item, frame, input coefficient, while gc is item, output coefficient, frame.
  // The reference loops rely on this difference in order.
  const int B = 2, nf = 7, n_in = 11, n_out = 4;
  // Values span -20 to 0, so a floor 6 below the peak leaves entries on both sides and exercises
  // both branches.
  const double topdb = 6.0;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-20.0, 0.0), g(-1.0, 1.0);
  std::vector<double> M(B * nf * n_in), gc(B * n_out * nf), D(n_out * n_in), peak(B);
  std::vector<int64_t> idx(B);
  for (auto& v : M) v = u(gen);
  for (auto& v : gc) v = g(gen);
  for (auto& v : D) v = g(gen);
  for (int b = 0; b < B; ++b) {
    const auto first = M.begin() + b * nf * n_in;
    // The host finds the peaks, so this test does not depend on the maximum kernels. max_element
    // returns the first maximum, which agrees with the lowest-position rule for ties.
    const auto it = std::max_element(first, first + nf * n_in);
    peak[b] = *it;
    idx[b] = it - first;
  }
  test_kernels::DevMem dM(bytes_of(M)), dgc(bytes_of(gc)), dD(bytes_of(D)), dpeak(bytes_of(peak)), didx(bytes_of(idx));
  test_kernels::DevMem dgM(std::vector<unsigned char>(M.size() * 8, 0xff));
  CUmodule ma = nullptr, mc = nullptr;
  CUfunction fa = test_kernels::load_kernel(emit_cepstra_adj(n_in, n_out, Dtype::F64, true, be), arch(), &ma,
                                            "orvane_cepadj");
  CUfunction fc = test_kernels::load_kernel(emit_cepstra_csum(n_in, n_out, Dtype::F64, be), arch(), &mc,
                                            "orvane_cepcsum");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fc, nullptr);
  int64_t nf64 = nf;
  double td = topdb;
  void* aa[] = {&dM.p, &dgM.p, &dgc.p, &dD.p, &dpeak.p, &nf64, &td};
  // This launch must come first: it assigns the gradient array, which still holds NaN bytes, and
  // the second launch adds to it. Both go to the default stream and so run in order.
  ASSERT_EQ(cuLaunchKernel(fa, (nf * n_in + 255) / 256, B, 1, 256, 1, 1, 0, nullptr, aa, nullptr), CUDA_SUCCESS);
  void* ca[] = {&dM.p, &dgM.p, &dgc.p, &dD.p, &dpeak.p, &didx.p, &nf64, &td};
  // Works with one block per item, because the floored share is a sum over the whole item. The
  // 2048 shared bytes are 8 for each thread.
  ASSERT_EQ(cuLaunchKernel(fc, B, 1, 1, 256, 1, 1, 256 * 8, nullptr, ca, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<double> got = values_from<double>(dgM);
  cuModuleUnload(ma);
  cuModuleUnload(mc);
  std::vector<double> want(M.size(), 0.0);
  for (int b = 0; b < B; ++b) {
    double floored = 0;
    for (int t = 0; t < nf; ++t)
      for (int m = 0; m < n_in; ++m) {
        // The transposed transform: input coefficient m collects the gradients of all n_out
        // outputs in its frame, weighted by column m of D.
        double acc = 0;
        for (int k = 0; k < n_out; ++k) acc += D[k * n_in + m] * gc[(b * n_out + k) * nf + t];
        const size_t mi = static_cast<size_t>((b * nf + t) * n_in + m);
        // An entry exactly at the floor counts as kept. An entry below it was replaced by peak -
        // topdb, so its gradient belongs to the peak and is gathered in floored.
        if (M[mi] >= peak[b] - topdb)
          want[mi] = acc;
        else
          floored += acc;
      }
    // Added, not assigned, because the peak lies above its own floor and already holds its direct
    // gradient.
    want[static_cast<size_t>(b * nf * n_in + idx[b])] += floored;
  }
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << i;
}

// Every constant-Q row receives its class's gradient over the frame's peak.
TEST_F(AdjointKernels, ChromaAdjointDividesByThePeak) {
  const CudaBackend be;
  // Arrays are ordered item, row, frame, with 9 constant-Q rows in mag and 4 classes in g.
  const int B = 2, n_bins = 9, nc = 4;
  const int64_t nf = 5;
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> mag(B * n_bins * nf), g(B * nc * nf);
  for (auto& v : mag) v = u(gen);
  // With zero magnitudes the peak falls back to its lower bound, so the whole second item tests
  // the division in that case.
  for (int i = 0; i < n_bins * nf; ++i) mag[n_bins * nf + i] = 0.0;  // a silent item
  for (auto& v : g) v = u(gen) - 0.5;
  // The gradient of class 3 must reach no output, and its accumulated value stays 0 when the peak
  // is taken.
  const std::vector<int> cls = {0, 1, 2, 0, 1, 2, 0, 1, 0};  // class 3 has no row
  test_kernels::DevMem dmag(bytes_of(mag)), dg(bytes_of(g)), dcls(bytes_of(cls));
  test_kernels::DevMem dgm(std::vector<unsigned char>(mag.size() * 8, 0xff));
  CUmodule mod = nullptr;
  CUfunction f = test_kernels::load_kernel(emit_chroma_adj(Dtype::F64, nc, be), arch(), &mod, "orvane_chradj");
  ASSERT_NE(f, nullptr);
  int nb = n_bins;
  int64_t nf64 = nf;
  void* args[] = {&dmag.p, &dgm.p, &dg.p, &dcls.p, &nb, &nf64};
  // One block per item is enough, as 9 rows of 5 frames are 45 elements.
  ASSERT_EQ(cuLaunchKernel(f, 1, B, 1, 256, 1, 1, 0, nullptr, args, nullptr), CUDA_SUCCESS);
  ASSERT_EQ(cuCtxSynchronize(), CUDA_SUCCESS);
  const std::vector<double> got = values_from<double>(dgm);
  cuModuleUnload(mod);
  for (int b = 0; b < B; ++b)
    for (int64_t t = 0; t < nf; ++t) {
      std::vector<double> acc(nc, 0.0);
      // Repeats the forward fold: rows of one class are summed within a frame, and the largest
      // class sum is the frame's peak.
      for (int i = 0; i < n_bins; ++i) acc[cls[i]] += mag[(b * n_bins + i) * nf + t];
      // The bound of 1e-30 prevents a division by zero. In the silent item a gradient of 0.25
      // therefore becomes 2.5e29.
      const double peak = std::max(1e-30, *std::max_element(acc.begin(), acc.end()));
      for (int i = 0; i < n_bins; ++i)
        EXPECT_NEAR(got[(b * n_bins + i) * nf + t], g[(b * nc + cls[i]) * nf + t] / peak,
                    1e-12 * std::fabs(g[(b * nc + cls[i]) * nf + t] / peak) + 1e-300);
    }
}

}  // namespace
