#include "codegen/fft/rfft_bluestein_global.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/fft/bluestein.h"

namespace orvane {
namespace codegen {

std::string emit_rbluestein_gpre(int N, int M, Dtype dt, bool inverse, const Backend& be, Dtype io) {
  const bool half = io == Dtype::F16, odd = N % 2 != 0;
  const int h = N / 2;
  const std::string sc = be.scalar(dt), cs = "(" + sc + ")";
  const std::string in_t = inverse ? (half ? bluestein_half_cplx(dt) : "cplx") : (half ? "__half" : sc);
  const int in_row = inverse ? h + 1 : N;
  // The chirp's length: the row (odd forward), the stored bins (odd
  // inverse) or the sample pairs (even).
  const int len = odd ? (inverse ? h + 1 : N) : h;
  std::ostringstream hd;
  Builder b(dt, be);
  emit_bluestein_eltwise_head(hd, b, be, half ? Dtype::F16 : dt, dt, "orvane_bgpre",
                              be.in_ptr(in_t) + " x, " + be.out_ptr("cplx") + " out, " +
                                  be.arg_ptr(true, "cplx", "bch", 2),
                              std::to_string(M));
  b.f("const $* xb = x + row * $;", in_t, in_row);
  b.f("cplx zz = cmk(($)0, ($)0);", sc, sc);
  b.if_("i < " + std::to_string(len), [&] {
    if (odd && !inverse) {
      b.f("zz = cmul(cmk($xb[i], ($)0), bch[i]);", cs, sc);
    } else if (odd) {
      // The row is the real part of X[0] + 2 sum_k X[k] w^-nk over the
      // stored bins (the conjugate bins give the conjugate terms).
      b.f("$ v = xb[i];", in_t);
      b.f("cplx xi = (i == 0) ? cmk($v.x, ($)0) : cmk(($)2 * $v.x, ($)2 * $v.y);", cs, sc, sc, cs, sc, cs);
      b.line("zz = cmul(xi, bch[i]);");
    } else if (!inverse) {
      b.f("zz = cmul(cmk($xb[2 * i], $xb[2 * i + 1]), bch[i]);", cs, cs);
    } else {
      // Z[k] = E + i D exp(2 pi i k / N), E and D the halves of X[k] +-
      // conj X[h - k]: the spectrum of the sample pairs.
      b.f("$ a = xb[i], c = xb[$ - i];", in_t, h);
      b.f("cplx Xk = cmk($a.x, $a.y), Xmk = cmk($c.x, $c.y);", cs, cs, cs, cs);
      b.f("if (i == 0) { Xk.y = ($)0; Xmk.y = ($)0; }", sc, sc);
      b.f("$ er = ($)0.5 * (Xk.x + Xmk.x), ei = ($)0.5 * (Xk.y - Xmk.y);", sc, sc, sc);
      b.f("$ dr = ($)0.5 * (Xk.x - Xmk.x), di = ($)0.5 * (Xk.y + Xmk.y);", sc, sc, sc);
      const Val w = b.twiddle("i", N, false, true);
      b.f("$ twr = $.x, twi = $.y;", sc, w, w);
      b.line("zz = cmul(cmk(er - (twr * di + twi * dr), ei + twr * dr - twi * di), bch[i]);");
    }
  });
  b.f("out[row * $ + i] = zz;", M);
  return hd.str() + b.str() + "}\n";
}

std::string emit_rbluestein_gpost(int N, int M, Dtype dt, bool inverse, const Backend& be, Dtype io) {
  const bool half = io == Dtype::F16, odd = N % 2 != 0;
  const Dtype eff = half ? Dtype::F16 : dt;
  const int h = N / 2, nbp = h + 1;
  const std::string sc = be.scalar(dt);
  const std::string out_t = inverse ? (half ? "__half" : sc) : (half ? bluestein_half_cplx(dt) : "cplx");
  const int count = inverse ? (odd ? N : h) : nbp;
  std::ostringstream hd;
  Builder b(dt, be);
  emit_bluestein_eltwise_head(hd, b, be, half ? Dtype::F16 : dt, dt, "orvane_bgpost",
                              be.in_ptr("cplx") + " z, " + be.out_ptr(out_t) + " out, " +
                                  be.arg_ptr(true, "cplx", "bch", 2) + ", " + be.arg_scalar(sc, "scale", 3),
                              std::to_string(count));
  const std::string zr = "z + row * " + std::to_string(M);
  if (odd && !inverse) {
    // The pruned convolution holds bins 0..N/2 only; bin 0 of a real row is
    // exactly real.
    b.f("cplx r = cmul(($)[i], bch[i]);", zr);
    b.f("out[row * $ + i] = $;", nbp, be.pack_complex(eff, "r.x * scale", "(i == 0) ? (" + sc + ")0 : r.y * scale"));
  } else if (odd) {
    // The real part is the row (the imaginary part is rounding).
    b.f("cplx r = cmul(($)[i], bch[i]);", zr);
    b.f("out[row * $ + i] = $;", N, be.pack_real(eff, "r.x * scale"));
  } else if (!inverse) {
    // Bin k of the row from Z[k] and Z[h - k] of its sample pairs, the odd
    // samples' half turned by exp(-2 pi i k / N); Nyquist is Re Z[0] -
    // Im Z[0].
    b.f("long long k0 = i == $ ? 0 : i, kn = (i == 0 || i == $) ? 0 : $ - i;", h, h, h);
    b.f("cplx Zk = cmul(($)[k0], bch[k0]), Znk = cmul(($)[kn], bch[kn]);", zr, zr);
    b.f("$ xer = ($)0.5 * (Zk.x + Znk.x) * scale, xei = ($)0.5 * (Zk.y - Znk.y) * scale;", sc, sc, sc);
    b.f("$ xor_ = ($)0.5 * (Zk.y + Znk.y) * scale, xoi = ($)(-0.5) * (Zk.x - Znk.x) * scale;", sc, sc, sc);
    const Val w = b.twiddle("i", N, false, false);
    b.f("$ wr = $.x, wi = $.y;", sc, w, w);
    b.f("cplx r = i == $ ? cmk(xer - xor_, ($)0) : cmk(xer + wr * xor_ - wi * xoi, xei + wr * xoi + wi * xor_);", h,
        sc);
    b.f("out[row * $ + i] = $;", nbp, be.pack_complex(eff, "r.x", "r.y"));
  } else {
    // The inverse of the sample pairs' spectrum (scale 1/h) holds the pairs.
    b.f("cplx r = cmul(($)[i], bch[i]);", zr);
    b.f("out[row * $ + 2 * i] = $;", N, be.pack_real(eff, "r.x * scale"));
    b.f("out[row * $ + 2 * i + 1] = $;", N, be.pack_real(eff, "r.y * scale"));
  }
  return hd.str() + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
