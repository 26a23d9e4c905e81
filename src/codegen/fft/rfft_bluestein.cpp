#include "codegen/fft/rfft_bluestein.h"

#include <functional>
#include <sstream>

#include "codegen/builder.h"
#include "codegen/fft/bluestein.h"
#include "codegen/fft/running_twiddle.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

// The chirp-z frame shared by both directions: header, signature, row
// setup, load (through `load`, which fills bufA[SHP(i)] for i < M), the two
// length-M transforms around the filter product, and the stores (through
// `store`, after the exit of rows past the end).
std::string bluestein_real_kernel(bool inverse, int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf,
                                  const Backend& be, int rpb, const std::function<void(Builder&)>& load,
                                  const std::function<void(Builder&)>& store) {
  const std::string sc = be.scalar(dt);
  // One shift for the stride and the indexing: the drivers size the shared
  // memory with the same one.
  const int psh = bluestein_pad_shift(dt);
  const int stride = M + (M >> psh) + 1 + rader_scratch(M);
  const int nbp = N / 2 + 1;
  std::ostringstream h;
  h << be.headers(dt) << emit_cplx_helpers(be, dt) << "#define TPF " << tpf << "\n"
    << "#define SHP(i) ((i)+((i)>>" << psh << "))\n"
    // The inverse length-M transform runs as a forward one of the conjugate;
    // its 1/M is applied when the result is read.
    << "#define INVM ((" << sc << ")(" << Builder::fmt(1.0 / M) << "))\n"
    << be.kernel_prefix() << " __launch_bounds__(" << tpf * rpb << ") " << (inverse ? "orvane_irfft(" : "orvane_rfft(")
    << be.in_ptr(inverse ? "cplx" : sc) << " x, " << be.out_ptr(inverse ? sc : "cplx") << " out, "
    << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_ptr(true, "cplx", "bch", 3) << ", "
    << be.arg_ptr(true, "cplx", "filt", 4) << ", " << be.arg_scalar(sc, "scale", 5) << ", "
    << be.arg_scalar("int", "nrows", 6) << ") {\n"
    << "  " << be.shared_decl("cplx", "shbuf") << "\n";
  Builder b(dt, be);
  register_f64_luts(b, dt, M, "tw", schedM);
  const std::string tix = be.tid_in_block();
  b.f("int tid = $ % TPF;", tix);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", be.block_x(), rpb, tix);
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tix, stride);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("const $* xb = x + brow * $;", inverse ? "cplx" : sc, inverse ? nbp : N);
  load(b);
  b.barrier();
  emit_bluestein_convolve(b, M, schedM, tpf);
  b.line("if (batch >= nrows) return;");
  store(b);
  return h.str() + b.str() + "}\n";
}

// The chirp-multiplied result of the inverse length-M transform at k.
void result(Builder& b, const std::string& name, const std::string& k) {
  b.f("cplx $; { cplx z = bufA[SHP($)]; $ = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]); }", name, k, name, k);
}

// bufA[SHP(i)] for i < M: `value` (which sets zz) times the chirp below
// `len`, zero above.
void chirp_load(Builder& b, int M, int len, const std::function<void(const std::string&)>& value) {
  const std::string sc = b.be().scalar(b.dtype());
  b.range("i", "tid", std::to_string(M), "TPF", [&](const std::string& i) {
    b.f("cplx zz = cmk(($)0, ($)0);", sc, sc);
    b.if_(i + " < " + std::to_string(len), [&] {
      value(i);
      b.f("zz = cmul(zz, bch[$]);", i);
    });
    b.f("bufA[SHP($)] = zz;", i);
  });
}

}  // namespace

std::string emit_rfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                int rpb) {
  const std::string sc = be.scalar(dt);
  const std::string v2 = std::string("make_") + (dt == Dtype::F64 ? "double" : "float") + "2";
  const int nbp = N / 2 + 1;
  if (N % 2) {
    return bluestein_real_kernel(
        false, N, M, schedM, dt, tpf, be, rpb,
        [&](Builder& b) {
          chirp_load(b, M, N, [&](const std::string& i) { b.f("zz = cmk(($)xb[$], ($)0);", sc, i, sc); });
        },
        [&](Builder& b) {
          // The pruned convolution holds bins 0..N/2 only; bin 0 of a real
          // row is exactly real.
          b.range("k", "tid", std::to_string(nbp), "TPF", [&](const std::string& k) {
            result(b, "Zk", k);
            b.f("out[batch * $ + $] = $(($)(Zk.x * scale), ($ == 0) ? ($)0 : ($)(Zk.y * scale));", nbp, k, v2, sc,
                k, sc, sc);
          });
        });
  }
  // Even N: the row's sample pairs as one complex row of h = N/2 (M pads
  // h), recombined into the N/2 + 1 bins with exp(-2 pi i k / N).
  const int h = N / 2;
  return bluestein_real_kernel(
      false, N, M, schedM, dt, tpf, be, rpb,
      [&](Builder& b) {
        chirp_load(b, M, h, [&](const std::string& i) {
          b.f("zz = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", sc, i, sc, i);
        });
      },
      [&](Builder& b) {
        RunningTwiddle w(b, N, tpf, false);
        b.range("k", "tid", std::to_string(h + 1), "TPF", [&](const std::string& k) {
          b.f("int k0 = $ == $ ? 0 : $, kn = ($ == 0 || $ == $) ? 0 : $ - $;", k, h, k, k, k, h, h, k);
          result(b, "Zk", "k0");
          result(b, "Znk", "kn");
          b.f("$ xer = ($)0.5 * (Zk.x + Znk.x) * scale, xei = ($)0.5 * (Zk.y - Znk.y) * scale;", sc, sc, sc);
          b.f("$ xor_ = ($)0.5 * (Zk.y + Znk.y) * scale, xoi = ($)(-0.5) * (Zk.x - Znk.x) * scale;", sc, sc, sc);
          b.f("$ wr = $.x, wi = $.y;", sc, w.name(), w.name());
          // The Nyquist bin Re Z[0] - Im Z[0] is real.
          b.f("cplx r = $ == $ ? cmk(xer - xor_, ($)0) : cmk(xer + wr * xor_ - wi * xoi, xei + wr * xoi + wi * xor_);",
              k, h, sc);
          b.f("out[batch * $ + $] = $(($)r.x, ($)r.y);", nbp, k, v2, sc, sc);
          w.step();
        });
      });
}

std::string emit_irfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                 int rpb) {
  const std::string sc = be.scalar(dt);
  const int half = N / 2;
  if (N % 2) {
    return bluestein_real_kernel(
        true, N, M, schedM, dt, tpf, be, rpb,
        [&](Builder& b) {
          // Only the stored bins 0..N/2: the row is the real part of
          // X[0] + 2 sum_k X[k] w^-nk over them (the conjugate bins give the
          // conjugate terms), with the imaginary part of DC dropped.
          chirp_load(b, M, half + 1, [&](const std::string& i) {
            b.f("cplx v = xb[$]; zz = ($ == 0) ? cmk(v.x, ($)0) : cmk(($)2 * v.x, ($)2 * v.y);", i, i, sc, sc, sc);
          });
        },
        [&](Builder& b) {
          // The real part is the row (the imaginary part is rounding).
          b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
            b.f("cplx z = bufA[SHP($)]; cplx r = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]);", k, k);
            b.f("out[batch * $ + $] = ($)(r.x * scale);", N, k, sc);
          });
        });
  }
  // Even N: the half spectrum folded into the length-h spectrum of the
  // sample pairs, Z[k] = E + i D exp(2 pi i k / N) with E, D the halves of
  // X[k] +- conj X[h - k] (the imaginary parts of DC and Nyquist dropped);
  // its normalized inverse (scale = 1/h) holds the pairs.
  const int h = half;
  return bluestein_real_kernel(
      true, N, M, schedM, dt, tpf, be, rpb,
      [&](Builder& b) {
        RunningTwiddle v(b, N, tpf, true);
        b.range("i", "tid", std::to_string(h), "TPF", [&](const std::string& i) {
          b.f("cplx Xk = xb[$], Xmk = xb[$ - $];", i, h, i);
          b.f("if ($ == 0) { Xk.y = ($)0; Xmk.y = ($)0; }", i, sc, sc);
          b.f("$ er = ($)0.5 * (Xk.x + Xmk.x), ei = ($)0.5 * (Xk.y - Xmk.y);", sc, sc, sc);
          b.f("$ dr = ($)0.5 * (Xk.x - Xmk.x), di = ($)0.5 * (Xk.y + Xmk.y);", sc, sc, sc);
          b.f("$ twr = $.x, twi = $.y;", sc, v.name(), v.name());
          b.line("cplx zz = cmk(er - (twr * di + twi * dr), ei + twr * dr - twi * di);");
          b.f("bufA[SHP($)] = cmul(zz, bch[$]);", i, i);
          v.step();
        });
        b.range("i", "tid + " + std::to_string(h), std::to_string(M), "TPF",
                [&](const std::string& i) { b.f("bufA[SHP($)] = cmk(($)0, ($)0);", i, sc, sc); });
      },
      [&](Builder& b) {
        b.range("k", "tid", std::to_string(h), "TPF", [&](const std::string& k) {
          b.f("cplx z = bufA[SHP($)]; cplx r = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]);", k, k);
          b.f("out[batch * $ + 2 * $] = ($)(r.x * scale);", N, k, sc);
          b.f("out[batch * $ + 2 * $ + 1] = ($)(r.y * scale);", N, k, sc);
        });
      });
}

}  // namespace codegen
}  // namespace orvane
