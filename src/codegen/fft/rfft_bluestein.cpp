#include "codegen/fft/rfft_bluestein.h"

#include <functional>
#include <sstream>

#include "codegen/builder.h"
#include "codegen/fft/bluestein.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

// The chirp-z frame shared by both directions: header, signature, row
// setup, load (through `load`, which sets zz for i < N), the two length-M
// transforms around the filter product, and the stores (through `store`,
// after the exit of rows past the end).
std::string bluestein_real_kernel(bool inverse, int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf,
                                  const Backend& be, int rpb,
                                  const std::function<void(Builder&, const std::string&)>& load,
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
  const std::string in_ty = inverse ? "cplx" : sc;
  const int in_row = inverse ? nbp : N;
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("const $* xb = x + brow * $;", in_ty, in_row);
  b.range("i", "tid", std::to_string(M), "TPF", [&](const std::string& i) {
    b.f("cplx zz = cmk(($)0, ($)0);", sc, sc);
    b.if_(i + " < " + std::to_string(N), [&] { load(b, i); });
    b.f("bufA[SHP($)] = zz;", i);
  });
  b.barrier();
  emit_bluestein_convolve(b, M, schedM, tpf);
  b.line("if (batch >= nrows) return;");
  store(b);
  return h.str() + b.str() + "}\n";
}

}  // namespace

std::string emit_rfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                int rpb) {
  const std::string sc = be.scalar(dt);
  const std::string v2 = std::string("make_") + (dt == Dtype::F64 ? "double" : "float") + "2";
  const int nbp = N / 2 + 1;
  // The chirp-multiplied result of the inverse length-M transform at k.
  auto result = [](Builder& b, const std::string& name, const std::string& k) {
    b.f("cplx $; { cplx z = bufA[SHP($)]; $ = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]); }", name, k, name, k);
  };
  return bluestein_real_kernel(
      false, N, M, schedM, dt, tpf, be, rpb,
      [&](Builder& b, const std::string& i) { b.f("zz = cmul(cmk(($)xb[$], ($)0), bch[$]);", sc, i, sc, i); },
      [&](Builder& b) {
        // (Z[k] + conj Z[N-k]) / 2: Hermitian as a real row's spectrum is,
        // with bin 0 (and the Nyquist bin of even N) exactly real.
        b.range("k", "tid", std::to_string(nbp), "TPF", [&](const std::string& k) {
          result(b, "Zk", k);
          b.f("int nk = ($ == 0) ? 0 : $ - $;", k, N, k);
          result(b, "Znk", "nk");
          b.f("$ ar = ($)0.5 * (Zk.x + Znk.x) * scale, ai = ($)0.5 * (Zk.y - Znk.y) * scale;", sc, sc, sc);
          b.f("out[batch * $ + $] = $(($)ar, ($)ai);", nbp, k, v2, sc, sc);
        });
      });
}

std::string emit_irfft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf, const Backend& be,
                                 int rpb) {
  const std::string sc = be.scalar(dt);
  const int half = N / 2;
  // Bin i of the full spectrum from the stored half: i <= N/2 as stored, with
  // the imaginary part of DC and of the Nyquist bin of even N dropped (a
  // real row has none), else the conjugate of bin N - i.
  auto bin = [&](Builder& b, const std::string& dst, const std::string& src, const std::string& i) {
    const std::string drop = i + " == 0" + (N % 2 == 0 ? " || " + i + " == " + std::to_string(half) : "");
    b.f("if ($ <= $) { cplx v = $[$]; $ = cmk(v.x, ($) ? ($)0 : v.y); }", i, half, src, i, dst, drop, sc);
    b.f("else { cplx v = $[$ - $]; $ = cmk(v.x, -v.y); }", src, N, i, dst);
  };
  return bluestein_real_kernel(
      true, N, M, schedM, dt, tpf, be, rpb,
      [&](Builder& b, const std::string& i) {
        b.line("cplx xi;");
        bin(b, "xi", "xb", i);
        b.f("zz = cmul(xi, bch[$]);", i);
      },
      [&](Builder& b) {
        // The real part is the row (the imaginary part is rounding).
        b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
          b.f("cplx z = bufA[SHP($)]; cplx r = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]);", k, k);
          b.f("out[batch * $ + $] = ($)(r.x * scale);", N, k, sc);
        });
      });
}

}  // namespace codegen
}  // namespace orvane
