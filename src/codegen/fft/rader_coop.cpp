#include "codegen/fft/rader_coop.h"

#include <vector>

#include "codegen/fft/stockham.h"
#include "codegen/radix.h"
#include "dsp/twiddles.h"

namespace orvane {
namespace codegen {

int shp_extent(int m) { return use_mixed_bank_pad() ? m + m / 16 + 1 : m; }

namespace {

// Host constants of the pass: the primitive root's permutations and the
// unscaled spectrum of the Rader kernel.
struct RaderConsts {
  std::vector<int> perm_in_inv;  // index P: input k goes to convolution slot perm_in_inv[k]
  std::vector<int> perm_out;     // slot q holds output index perm_out[q]
  std::vector<double> br, bi;
};

RaderConsts rader_consts(int P) {
  RaderConsts c;
  const int L = P - 1, g = prim_root(P);
  const int ginv = static_cast<int>(pow_mod(g, P - 2, P));
  c.perm_in_inv.assign(P, 0);
  c.perm_out.assign(L, 0);
  long long gm = 1, gq = 1;
  for (int m = 0; m < L; ++m) {
    c.perm_in_inv[gm] = m;
    c.perm_out[m] = static_cast<int>(gq);
    gm = gm * g % P;
    gq = gq * ginv % P;
  }
  host_bhat(P, g, c.br, c.bi);
  return c;
}

// "for (int t = tid; t < B; t += TPF) {": every per-group step covers all B
// groups whatever the thread count.
void open_group_loop(Builder& b, int B) { b.fraw("  for (int t = tid; t < $; t += TPF) {\n", B); }

}  // namespace

void emit_coop_rader(Builder& b, const std::string& buf, int M, int P, int Ls, int tpf) {
  const int B = M / P, L = P - 1, PLs = P * Ls;
  const std::string sc = b.be().scalar(b.dtype());
  const RaderConsts k = rader_consts(P);
  const int conv = rader_padded(B * L);  // the interleaved convolutions, padded under RSP

  b.fraw("  {  // === cooperative Rader P=$ (B=$ x FFT-$) ===\n", P, B, L);
  b.raw(rader_pad_on() ? "#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n"
                       : "#ifndef RSP\n#define RSP(i) (i)\n#endif\n");
  b.f("TG cplx* rsc = $ + $;", buf, shp_extent(M));
  b.f("TG cplx* g0sh = rsc + $;", conv);
  b.f("TG cplx* dcsh = g0sh + $;", B);

  // The region rows are twiddles of L, then the kernel spectrum, then the
  // permutations: only a table of exactly L entries is that region. A table
  // merely divisible by L (the main twiddles) must never stand in for it.
  const std::string* wl = b.lut_exact(L);
  const bool table = wl != nullptr && b.lut_stride(PLs) != 0 && b.lut_stride(L) != 0;
  const std::string inv_l = "(" + sc + ")" + Builder::fmt(1.0 / L);

  if (table) {
    const int total = B * L, iters = (total + tpf - 1) / tpf;
    open_group_loop(b, B);
    b.f("g0sh[t] = $[SHP(t)];", buf);
    b.raw("  }\n");
    for (int s = 0; s < iters; ++s) {
      const std::string rx = b.fresh("rx");
      b.f("int $ = tid + $;", rx, s * tpf);
      b.fraw("  if ($ < $) {\n", rx, total);
      b.f("int rk = $ / $ + 1; int rt = $ % $;", rx, B, rx, B);
      const Val w = b.twiddle("(rt * rk) % " + std::to_string(PLs), PLs, false, false);
      b.f("cplx gk = cmul($, $[SHP(rt + rk * $)]);", w, buf, B);
      b.f("int pi = (int)($[$ + rk - 1].x);", *wl, 2 * L);
      b.f("rsc[RSP(pi * $ + rt)] = gk;", B);
      b.raw("  }\n");
    }
    b.barrier();
    open_group_loop(b, B);
    b.line("cplx dc = g0sh[t];");
    for (int q = 0; q < L; ++q) b.f("dc = cadd(dc, rsc[RSP($ + t)]);", q * B);
    b.line("dcsh[t] = dc;");
    b.raw("  }\n");
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf);
    for (int s = 0; s < iters; ++s) {
      const std::string rx = b.fresh("rx");
      b.f("int $ = tid + $;", rx, s * tpf);
      b.fraw("  if ($ < $) {\n", rx, total);
      b.f("cplx bh = $[$ + $ / $];", *wl, L, rx, B);
      b.f("cplx aq = rsc[RSP($)];", rx);
      b.line("cplx pr = cmul(aq, bh);");
      b.f("rsc[RSP($)] = cmk(pr.x, -pr.y);", rx);
      b.raw("  }\n");
    }
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf);
    open_group_loop(b, B);
    b.f("$[SHP(t)] = dcsh[t];", buf);
    b.raw("  }\n");
    for (int s = 0; s < iters; ++s) {
      const std::string rx = b.fresh("rx");
      b.f("int $ = tid + $;", rx, s * tpf);
      b.fraw("  if ($ < $) {\n", rx, total);
      b.f("int rq = $ / $; int rt = $ % $;", rx, B, rx, B);
      b.f("cplx fq = rsc[RSP($)];", rx);
      b.f("cplx cq = cmk(fq.x*$, -fq.y*$);", inv_l, inv_l);
      b.f("int po = (int)($[$ + rq].y);", *wl, 2 * L);
      b.f("$[SHP(po * $ + rt)] = cadd(g0sh[rt], cq);", buf, Ls);
      b.raw("  }\n");
    }
    b.barrier();
    b.raw("  }\n");
    return;
  }

  // Table-less: one group per loop turn, the permutations and the kernel
  // spectrum as constants of the text.
  open_group_loop(b, B);
  b.f("cplx g0 = $[SHP(t)];", buf);
  b.line("cplx dc = g0;");
  const Val w1 = b.twiddle("t", PLs, false, false);
  b.f("cplx rw = $;", w1);
  for (int a = 1; a < P; ++a) {
    if (a > 1) b.f("rw = cmul(rw, $);", w1);
    const std::string gk = "gk" + std::to_string(a);
    b.f("cplx $ = cmul(rw, $[SHP(t + $)]);", gk, buf, a * B);
    b.f("dc = cadd(dc, $);", gk);
    b.f("rsc[RSP($*$ + t)] = $;", k.perm_in_inv[a], B, gk);
  }
  b.line("g0sh[t] = g0; dcsh[t] = dc;");
  b.raw("  }\n");
  b.barrier();
  emit_batched_stockham(b, "rsc", B, L, tpf);
  open_group_loop(b, B);
  for (int q = 0; q < L; ++q) {
    const std::string aq = "aq" + std::to_string(q);
    b.f("cplx $ = rsc[RSP($*$ + t)];", aq, q, B);
    const Val prod = b.cmul_const(Val{aq, Val::Kind::Complex}, k.br[q], k.bi[q]);
    b.f("rsc[RSP($*$ + t)] = cmk($.x, -$.y);", q, B, prod, prod);
  }
  b.raw("  }\n");
  b.barrier();
  emit_batched_stockham(b, "rsc", B, L, tpf);
  open_group_loop(b, B);
  b.f("$[SHP(t)] = dcsh[t];", buf);
  for (int q = 0; q < L; ++q) {
    const std::string fq = "fq" + std::to_string(q);
    b.f("cplx $ = rsc[RSP($*$ + t)];", fq, q, B);
    b.f("cplx c$ = cmk($.x*$, -$.y*$);", q, fq, inv_l, fq, inv_l);
    b.f("$[SHP($ + t)] = cadd(g0sh[t], c$);", buf, Ls * k.perm_out[q], q);
  }
  b.raw("  }\n");
  b.barrier();
  b.raw("  }\n");
}

}  // namespace codegen
}  // namespace orvane
