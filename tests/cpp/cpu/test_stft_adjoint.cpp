// The framed STFT adjoint against a brute-force transpose of the windowed,
// padded real DFT, on many small geometries, both output layouts of the work
// (stored frames and per-part overlap-add) and several thread budgets; the
// recomputed spectra handed to the emitters against a direct DFT.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "core/threadpool.h"
#include "cpu/framing.h"
#include "cpu/ops/adjoint.h"

using namespace orvane;
using namespace orvane::cpu;

namespace {

// n is the signal length per batch item and nf the frames per item. nf is given on its own, so it
// can ask for no frames or for more than the frame rule yields.
struct Geometry {
  int n_fft, hop;
  bool center;
  PadMode pad;
  int64_t n, nf, batch;
};

// Signal index read at padded position p, or -1 for a zero.
int64_t source(int64_t p, int64_t n, PadMode pad) {
  // The order matters: positions inside the signal map to themselves under either padding, and an
  // empty signal is sent to -1 before reflect_index could be asked for an index that doesn't
  // exist.
  if (p >= 0 && p < n) return p;
  if (pad == PadMode::Constant || n == 0) return -1;
  return reflect_index(p, n);
}

// Deterministic spectrum gradient of item i, bin k.
double g_re(int64_t i, int k) { return std::sin(0.7 * double(i) + 1.3 * k + 0.1); }
double g_im(int64_t i, int k) { return std::cos(0.3 * double(i) - 0.9 * k + 0.4); }

// Transposes X[k] = sum of win[j] * x[s] * exp(-i*th): the real part weighs a sample by cos(th)
// and the imaginary part by -sin(th), so those weights carry g_re and g_im back. Only the n_fft /
// 2 + 1 stored bins are summed, none doubled for its mirror.
std::vector<double> brute_adjoint(const Geometry& g, const std::vector<double>& win) {
  const int half = g.n_fft / 2 + 1;
  const int64_t pad = g.center ? g.n_fft / 2 : 0;
  std::vector<double> gx(size_t(g.batch * g.n), 0.0);
  for (int64_t b = 0; b < g.batch; ++b)
    for (int64_t t = 0; t < g.nf; ++t) {
      const int64_t i = b * g.nf + t;
      for (int j = 0; j < g.n_fft; ++j) {
        // With n_fft 4, centred, frame 0 starts at position -2, so its first two entries read
        // padding.
        const int64_t s = source(t * g.hop - pad + j, g.n, g.pad);
        if (s < 0) continue;
        double v = 0;
        for (int k = 0; k < half; ++k) {
          // Reducing j * k first keeps the angle below one turn: for n_fft 8, j 7, k 4, 28 % 8 = 4
          // gives pi.
          const double th = 2 * M_PI * double((int64_t(j) * k) % g.n_fft) / g.n_fft;
          v += g_re(i, k) * std::cos(th) - g_im(i, k) * std::sin(th);
        }
        // Adds rather than assigns, because overlapping frames and reflected positions can reach
        // the same sample.
        gx[size_t(b * g.n + s)] += win[j] * v;
      }
    }
  return gx;
}

// Emits the deterministic gradient and checks a recomputed spectrum against
// a direct DFT of the frame read through the padding.
struct CheckingEmitter {
  const Geometry* g;
  const std::vector<double>* x;
  const std::vector<double>* win;
  // Copies of the emitter share this counter through the pointer, so the test reads the mismatches
  // from its own variable.
  int* bad;
  void operator()(int64_t i, const std::complex<double>* X, double* gre, double* gim) const {
    const int half = g->n_fft / 2 + 1;
    if (X) {
      // i counts frames across the whole batch: with nf 5, frame 7 is frame 2 of item 1.
      const int64_t b = i / g->nf, t = i % g->nf, pad = g->center ? g->n_fft / 2 : 0;
      for (int k = 0; k < half; ++k) {
        std::complex<double> want = 0;
        for (int j = 0; j < g->n_fft; ++j) {
          const int64_t s = source(t * g->hop - pad + j, g->n, g->pad);
          const double v = s < 0 ? 0.0 : (*x)[size_t(b * g->n + s)] * (*win)[j];
          const double th = -2 * M_PI * double((int64_t(j) * k) % g->n_fft) / g->n_fft;
          want += v * std::complex<double>(std::cos(th), std::sin(th));
        }
        if (std::abs(want - X[k]) > 1e-9 * (1 + std::abs(want))) ++*bad;
      }
    }
    for (int k = 0; k < half; ++k) {
      gre[k] = g_re(i, k);
      gim[k] = g_im(i, k);
    }
  }
};

std::vector<Geometry> geometries() {
  std::vector<Geometry> out;
  for (int n_fft : {1, 2, 3, 4, 5, 8, 9})
    for (int hop : {1, 3, 11})
      for (bool center : {false, true})
        for (PadMode pad : {PadMode::Constant, PadMode::Reflect})
          for (int64_t n : {0, 1, 3, 10, 23}) {
            if (pad == PadMode::Reflect && n == 0) continue;
            // Without centring, a signal shorter than one frame is left out.
            if (!center && n < n_fft) continue;
            const int64_t rule = stft_frame_count(n, n_fft, hop, center);
            // No frames must give a zero gradient; two beyond the rule make frames read further
            // past the signal's end.
            for (int64_t nf : {int64_t(0), rule, rule + 2}) out.push_back({n_fft, hop, center, pad, n, nf, 2});
          }
  // Long enough for every part to overlap-add its own frames.
  out.push_back({4, 1, true, PadMode::Reflect, 700, 700, 1});
  // 451 is 900 / 2 + 1, a centred frame at every hop including the end.
  out.push_back({6, 2, true, PadMode::Constant, 900, 451, 2});
  // The last frame starts at 399 * 2 = 798 and covers 798 to 802, so reflection is used past
  // sample 799 even without centring.
  out.push_back({5, 2, false, PadMode::Reflect, 800, 400, 1});
  return out;
}

}  // namespace

TEST(StftAdjoint, MatchesBruteForceTranspose) {
  std::mt19937 rng(3);
  // Window values stay well above zero, so every window entry affects the result.
  std::uniform_real_distribution<double> u(0.5, 1.5), s(-1, 1);
  const int old = get_num_threads();
  for (const Geometry& g : geometries()) {
    std::vector<double> win(size_t(g.n_fft));
    for (double& v : win) v = u(rng);
    std::vector<double> x(size_t(g.batch * g.n));
    for (double& v : x) v = s(rng);
    const std::vector<double> want = brute_adjoint(g, win);
    for (int threads : {1, 3, 0})
      for (bool recompute : {false, true}) {
        set_num_threads(threads);
        int bad = 0;
        CheckingEmitter em{&g, &x, &win, &bad};
        // The filler shows up in the comparison if any sample is added to or left untouched
        // instead of overwritten, including when there are no frames.
        std::vector<double> gx(size_t(g.batch * g.n), 12345.0);
        stft_adjoint_frames<double>(x.data(), g.batch, g.nf, win, g.n_fft, g.hop, g.center, g.pad,
                                    g.n, recompute, gx.data(), [&] { return em; });
        EXPECT_EQ(bad, 0) << "n_fft " << g.n_fft << " hop " << g.hop << " n " << g.n;
        for (size_t k = 0; k < gx.size(); ++k)
          ASSERT_NEAR(gx[k], want[k], 1e-11 * (1 + std::abs(want[k])))
              << "n_fft " << g.n_fft << " hop " << g.hop << " center " << g.center << " reflect "
              << (g.pad == PadMode::Reflect) << " n " << g.n << " nf " << g.nf << " at " << k;
      }
  }
  set_num_threads(old);
}

// Compares mode_chain with central differences of each real output, taken separately along the
// real and imaginary axes and scaled by the incoming gradient gs. The bins lie far from zero
// relative to the step h, where the magnitude and the logarithm are smooth.
TEST(StftAdjoint, ModeChainIsTheDerivativeOfEachOutput) {
  const double eps = 1e-10, h = 1e-6;
  auto out = [&](Output mode, double re, double im) {
    const double p = re * re + im * im;
    return mode == Output::Magnitude ? std::sqrt(p) : mode == Output::Power ? p : 10 * std::log10(p + eps);
  };
  const std::complex<double> bins[] = {{0.3, -1.7}, {2.5, 0.4}, {-0.01, 0.02}};
  for (Output mode : {Output::Magnitude, Output::Power, Output::DB})
    for (std::complex<double> X : bins) {
      const double gs = 0.75;
      const std::complex<double> d = mode_chain(mode, gs, X, eps);
      const double dre = gs * (out(mode, X.real() + h, X.imag()) - out(mode, X.real() - h, X.imag())) / (2 * h);
      const double dim = gs * (out(mode, X.real(), X.imag() + h) - out(mode, X.real(), X.imag() - h)) / (2 * h);
      EXPECT_NEAR(d.real(), dre, 1e-6 * (1 + std::abs(dre)));
      EXPECT_NEAR(d.imag(), dim, 1e-6 * (1 + std::abs(dim)));
      // The row form gives the same values.
      double re, im;
      // A row of length one must match exactly, not just within a tolerance.
      mode_chain_row(mode, &gs, &X, eps, 1, &re, &im);
      EXPECT_EQ(re, d.real());
      EXPECT_EQ(im, d.imag());
    }
  // A silent bin has no direction: zero, not NaN, also for a NaN bin.
  EXPECT_EQ(mode_chain(Output::Magnitude, 1.0, std::complex<double>(0, 0), eps), std::complex<double>(0, 0));
  EXPECT_EQ(mode_chain(Output::Magnitude, 1.0, std::complex<double>(NAN, 0), eps), std::complex<double>(0, 0));
  // Complex output has no scalar derivative to chain here, and the expected result is zero even
  // for a nonzero bin.
  EXPECT_EQ(mode_chain(Output::Complex, 1.0, std::complex<double>(1, 1), eps), std::complex<double>(0, 0));
}
