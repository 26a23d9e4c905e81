/*
 * Generates the text that ends a real-input transform: it splits the N-point spectrum of the
 * packed row into the bins of the real spectrum and stores them as complex, magnitude, power or
 * decibel values. The recombination hands the expressions of each bin to a callback and so knows
 * nothing of the destination; the STFT output supplies callbacks that build the index and the
 * store statement. The buffer must hold the finished spectrum, visible to all threads, before this
 * text runs.
 */
#include "codegen/epilogue.h"

namespace orvane {
namespace codegen {

std::string store_stmt(const Backend& be, OutMode m, Dtype outdt, const std::string& sc, const std::string& dst,
                       const std::string& re, const std::string& im) {
  if (m == OutMode::Complex) return dst + " = " + be.pack_complex(outdt, re, im) + ";";
  const bool f64 = sc == "double";
  std::string v;
  // The real modes refer to re and im, which the braced statement below declares; each expression
  // is thus evaluated once, and the names stay local to one store.
  if (m == OutMode::Magnitude)
    v = f64 ? "sqrt(re*re + im*im)" : be.sqrtf_("(float)(re*re + im*im)");
  else if (m == OutMode::Power)
    v = "(re*re + im*im)";
  else
    v = f64 ? "((double)10*log10(re*re + im*im + (double)EPS))"
            : "((float)10*" + be.log10f_("(float)(re*re + im*im) + (float)EPS") + ")";
  // Half values are widened first: the squares of a loud bin overflow binary16.
  if (sc == be.scalar(Dtype::F16))
    return "{ float re=(float)(" + re + "), im=(float)(" + im + "); " + dst + " = " + be.pack_real(outdt, v) + "; }";
  return "{ " + sc + " re=" + re + ", im=" + im + "; " + dst + " = " + be.pack_real(outdt, v) + "; }";
}

void emit_recombine_bins(Builder& b, const Spec& s, const std::string& buf,
                         const std::function<void(const std::string&, const std::string&, const std::string&)>& bin,
                         const std::function<void(const std::string&)>& nyquist) {
  const Backend& be = b.be();
  const int N = s.N();
  const std::string sc = be.scalar(s.dtype);
  if (s.use_lut) b.f("const cplx* twr = twsh + ($/2);", N);
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    b.f("cplx Zk = $[SHP($)];", buf, k);
    // Bin k pairs with bin N-k, and k = 0 pairs with itself because there is no element N. With Z0
    // = 3+2i, bin 0 becomes 3+2 = 5 and the Nyquist bin 3-2 = 1.
    b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, buf, buf, N, k);
    b.f("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", sc);
    b.f("$ xer = ($)0.5*(zkr + znr), xei = ($)0.5*(zki - zni);", sc, sc, sc);
    b.f("$ dr = zkr - znr, di = zki + zni;", sc);
    b.f("$ xo_r = ($)0.5*di, xo_i = ($)(-0.5)*dr;", sc, sc, sc);
    // The factor is exp(-i pi k/N), that is, step k of a circle of 2N, which is why the registered
    // table is looked up with 2N and not N.
    if (s.use_lut) {
      b.f("$ wr = twr[$].x, wi = twr[$].y;", sc, k, k);
    } else if (const int stride = b.lut_stride(2 * N)) {
      const std::string w = b.fresh("wv");
      b.f("cplx $ = $[($) * $];", w, b.lut_buf(2 * N), k, stride);
      b.f("$ wr = $.x, wi = $.y;", sc, w, w);
    } else {
      // The angle and its sine and cosine are float (double in F64): the
      // intrinsics write through float pointers, also in half kernels.
      const std::string ft = s.dtype == Dtype::F64 ? "double" : "float";
      const std::string a = b.fresh("a"), c = b.fresh("c"), sn = b.fresh("s");
      b.f("$ $ = ($)($) * ($)$;", ft, a, ft, Builder::fmt(-3.141592653589793 / N), ft, k);
      b.f("$ $, $; $", ft, c, sn, be.sincos(s.dtype, a, c, sn));
      b.f("$ wr = ($)$, wi = ($)$;", sc, sc, c, sc, sn);
    }
    bin(k, "(" + sc + ")(xer + wr*xo_r - wi*xo_i)", "(" + sc + ")(xei + wr*xo_i + wi*xo_r)");
  });
  nyquist("(" + sc + ")(" + buf + "[0].x - " + buf + "[0].y)");
}

void emit_recombine(Builder& b, const Spec& s, const std::string& buf) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(s.dtype);
  const std::string n = std::to_string(s.N());
  b.if_("frame < NFRAMES", [&] {
    // The cast comes before the product, so the offset is computed in 64 bits even when
    // batch*NFRAMES exceeds an int.
    b.line("I64 ob = ((I64)batch*NFRAMES + frame) * NB;");
    emit_recombine_bins(
        b, s, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          b.f("$", store_stmt(be, s.out_mode, s.out_dtype, sc, "out[ob + " + k + "]", re, im));
        },
        [&](const std::string& v) {
          // Bin N belongs to no thread's range, so thread 0 alone stores it.
          b.f("if (tid == 0) $", store_stmt(be, s.out_mode, s.out_dtype, sc, "out[ob + " + n + "]", v, "(" + sc + ")0"));
        });
  });
}

}  // namespace codegen
}  // namespace orvane
