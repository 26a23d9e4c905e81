#include "codegen/fft/rfft_odd_split.h"

#include "codegen/fft/radix_dft.h"
#include "codegen/fft/stockham.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

int rsp_entries(int e) { return e + (e >> 4) + 1; }

}  // namespace

int odd_split_radix(int n, int entries) {
  if (n % 2 == 0 || n < 9) return 0;
  // Small radices keep the joining butterflies cheap (they run straight
  // line, r^2 terms); among them the larger leaves fewer shared transforms
  // per subsequence ((r + 1) / 2 of r).
  for (int r : {7, 5, 3, 11, 13}) {
    if (n % r != 0 || n / r < 2) continue;
    const int m = n / r, h = (r + 1) / 2;
    if (rsp_entries(h * m) > entries) return 0;
    return r;
  }
  return 0;
}

void emit_odd_split_forward(Builder& b, const std::string& buf, int n, int r, int tpf,
                            const std::function<std::string(const std::string&)>& sample,
                            const std::function<void(const std::string&, const std::string&, const std::string&)>& store) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(b.dtype());
  const int m = n / r, h = (r + 1) / 2;
  // The layout's own padding (the capacity test counts it), whatever a
  // table or pass emitted earlier in the text set.
  b.raw("#undef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n");
  // Transform p holds x[r t + 2p] + i x[r t + 2p + 1] at buf[RSP(t h + p)].
  b.range("j", "tid", std::to_string(h * m), "TPF", [&](const std::string& j) {
    b.f("int st = $ / $, sp = $ % $;", j, h, j, h);
    b.f("int si = $ * st + 2 * sp;", r);
    b.f("$ sre = $;", sc, sample("si"));
    b.f("$ sim = ($)0;", sc, sc);
    b.f("if (sp < $) sim = $;", h - 1, sample("si + 1"));
    b.f("$[RSP($)] = cmk(sre, sim);", buf, j);
  });
  b.barrier();
  emit_batched_stockham(b, buf, h, m, tpf);
  // Butterfly k0 of the joining pass gives X[k0 + q m]; a bin above the
  // middle (q > (r - 1) / 2) is stored as its mirror conj X[n - k], a bin
  // of column m - k0. Butterflies up to (m - 1) / 2 so reach every bin of
  // the half spectrum once (k0 = 0 stores only its own q <= (r - 1) / 2:
  // its mirrors are its own bins).
  b.range("k0", "tid", std::to_string((m + 1) / 2), "TPF", [&](const std::string& k0) {
    b.f("int kn = $ == 0 ? 0 : $ - $;", k0, m, k0);
    std::vector<std::string> g(r);
    for (int p = 0; p < h; ++p) {
      const std::string za = b.fresh("za"), zb = b.fresh("zb");
      b.f("cplx $ = $[RSP($ * $ + $)];", za, buf, k0, h, p);
      b.f("cplx $ = $[RSP(kn * $ + $)];", zb, buf, h, p);
      // (Z[k] + conj Z[m-k]) / 2 and (Z[k] - conj Z[m-k]) / 2i: the spectra
      // of the real and imaginary parts, Hermitian, bin 0 exactly real.
      g[2 * p] = b.fresh("sg");
      b.f("cplx $ = cmk(($)0.5 * ($.x + $.x), ($)0.5 * ($.y - $.y));", g[2 * p], sc, za, zb, sc, za, zb);
      if (2 * p + 1 < r) {
        g[2 * p + 1] = b.fresh("sg");
        b.f("cplx $ = cmk(($)0.5 * ($.y + $.y), ($)0.5 * ($.x - $.x));", g[2 * p + 1], sc, za, zb, sc, zb, za);
      }
    }
    emit_leg_twiddles(b, g, k0, n, false);
    const std::vector<std::string> o = emit_radix_dft(b, g, r, false);
    for (int q = 0; q < r; ++q) {
      const std::string k = b.fresh("kb");
      b.f("int $ = $ + $;", k, k0, q * m);
      if (2 * q < r) {
        store(k, o[q] + ".x", o[q] + ".y");
      } else {
        b.f("if ($ != 0) {", k0);
        store(std::to_string(n) + " - " + k, o[q] + ".x", "-" + o[q] + ".y");
        b.line("}");
      }
    }
  });
}

void emit_odd_split_inverse(Builder& b, const std::string& buf, int n, int r, int tpf,
                            const std::function<void(const std::string&, const std::string&)>& bin,
                            const std::function<void(const std::string&, const std::string&)>& store) {
  const Backend& be = b.be();
  const std::string sc = be.scalar(b.dtype());
  const int m = n / r, h = (r + 1) / 2;
  b.raw("#undef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n");
  // Butterfly k0 takes X[k0 + q m] (a bin above the middle as the mirror
  // conj X[n - k]) and gives S_i[k0] of every subsequence i, times r; the
  // real subsequences' S_i[m - k0] = conj S_i[k0] fill column m - k0.
  b.range("k0", "tid", std::to_string((m + 1) / 2), "TPF", [&](const std::string& k0) {
    std::vector<std::string> g(r);
    for (int q = 0; q < r; ++q) {
      g[q] = b.fresh("xg");
      const std::string k = std::to_string(q * m) + " + " + k0;
      if (2 * q < r) {
        bin(k, g[q]);
      } else {
        const std::string t = b.fresh("xt");
        bin(std::to_string(n - q * m) + " - " + k0, t);
        b.f("cplx $ = cmk($.x, -$.y);", g[q], t, t);
      }
    }
    std::vector<std::string> u = emit_radix_dft(b, g, r, true);
    emit_leg_twiddles(b, u, k0, n, true);
    b.f("int kn = $ == 0 ? 0 : $ - $;", k0, m, k0);
    for (int p = 0; p < h; ++p) {
      // conj Z_p of Z_p[k] = S_2p[k] + i S_2p+1[k], at k0 and at m - k0
      // (S[m - k0] = conj S[k0]); the shared transforms run forward.
      const std::string& a = u[2 * p];
      if (2 * p + 1 < r) {
        const std::string& c = u[2 * p + 1];
        b.f("$[RSP($ * $ + $)] = cmk($.x - $.y, -($.y + $.x));", buf, k0, h, p, a, c, a, c);
        b.f("if ($ != 0) $[RSP(kn * $ + $)] = cmk($.x + $.y, $.y - $.x);", k0, buf, h, p, a, c, a, c);
      } else {
        b.f("$[RSP($ * $ + $)] = cmk($.x, -$.y);", buf, k0, h, p, a, a);
        b.f("if ($ != 0) $[RSP(kn * $ + $)] = $;", k0, buf, h, p, a);
      }
    }
  });
  b.barrier();
  emit_batched_stockham(b, buf, h, m, tpf);
  // Transform p now holds conj(z_p) m: z_p[t] = x[r t + 2p] + i x[r t + 2p + 1].
  b.range("j", "tid", std::to_string(h * m), "TPF", [&](const std::string& j) {
    b.f("int st = $ / $, sp = $ % $;", j, h, j, h);
    b.f("int si = $ * st + 2 * sp;", r);
    b.f("cplx zz = $[RSP($)];", buf, j);
    store("si", "zz.x");
    b.f("if (sp < $) {", h - 1);
    store("si + 1", "-zz.y");
    b.line("}");
  });
}

}  // namespace codegen
}  // namespace orvane
