#include "codegen/fft/rader_coop.h"

#include <functional>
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

// Longest convolution whose constants are unrolled into the group loops.
constexpr int kUnrolledMaxL = 64;
// Most work items per thread written as unrolled slots.
constexpr int kUnrolledMaxItems = 4;

// "static const cplx name[2L]": the kernel spectrum (rows 0 .. L-1), then the
// pairs (perm_in_inv[q + 1], perm_out[q]) as exact small integers.
void emit_const_region(Builder& b, const std::string& name, const RaderConsts& k) {
  const int L = static_cast<int>(k.perm_out.size());
  const std::string T = b.be().scalar(b.dtype());
  auto entry = [&](double re, double im) {
    return "{(" + T + ")" + Builder::fmt(re) + ", (" + T + ")" + Builder::fmt(im) + "}";
  };
  b.f("static const cplx $[$] = {", name, 2 * L);
  std::string row;
  for (int r = 0; r < 2 * L; ++r) {
    row += (r < L ? entry(k.br[r], k.bi[r]) : entry(k.perm_in_inv[r - L + 1], k.perm_out[r - L])) + ",";
    if (r % 4 == 3 || r == 2 * L - 1) {
      b.line("  " + row);
      row.clear();
    }
  }
  b.line("};");
}

// The B*L work items of a step spread over the threads: unrolled guarded
// slots for a few per thread, else a loop (long unrolled texts cost NVRTC
// minutes).
void work_items(Builder& b, int total, int tpf, const std::function<void(const std::string&)>& body) {
  const int iters = (total + tpf - 1) / tpf;
  if (iters > kUnrolledMaxItems) {
    const std::string rx = b.fresh("rx");
    b.fraw("  for (int $ = tid; $ < $; $ += TPF) {\n", rx, rx, total, rx);
    body(rx);
    b.raw("  }\n");
    return;
  }
  for (int s = 0; s < iters; ++s) {
    const std::string rx = b.fresh("rx");
    b.f("int $ = tid + $;", rx, s * tpf);
    b.fraw("  if ($ < $) {\n", rx, total);
    body(rx);
    b.raw("  }\n");
  }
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
  const std::string* region = b.lut_exact(L);
  const bool table = region != nullptr && b.lut_stride(PLs) != 0 && b.lut_stride(L) != 0;
  const std::string inv_l = "(" + sc + ")" + Builder::fmt(1.0 / L);
  // Rows of the kernel spectrum and of the permutation pairs in the table.
  std::string wl = table ? *region : std::string();
  int bh_row = L, pm_row = 2 * L;
  if (!table && b.dtype() != Dtype::F16 && L > kUnrolledMaxL) {
    // Long convolutions: unrolling one group per thread makes texts of
    // thousands of dependent lines that take NVRTC minutes. The same rows
    // as a constant array of the text serve the work-spreading form below.
    wl = b.fresh("rtab");
    emit_const_region(b, wl, k);
    bh_row = 0;
    pm_row = L;
  }

  if (!wl.empty()) {
    const int total = B * L;
    open_group_loop(b, B);
    b.f("g0sh[t] = $[SHP(t)];", buf);
    b.raw("  }\n");
    work_items(b, total, tpf, [&](const std::string& rx) {
      b.f("int rk = $ / $ + 1; int rt = $ % $;", rx, B, rx, B);
      const Val w = b.twiddle("(rt * rk) % " + std::to_string(PLs), PLs, false, false);
      b.f("cplx gk = cmul($, $[SHP(rt + rk * $)]);", w, buf, B);
      b.f("int pi = (int)($[$ + rk - 1].x);", wl, pm_row);
      b.f("rsc[RSP(pi * $ + rt)] = gk;", B);
    });
    b.barrier();
    open_group_loop(b, B);
    b.line("cplx dc = g0sh[t];");
    if (L > kUnrolledMaxL)
      b.f("for (int q = 0; q < $; ++q) dc = cadd(dc, rsc[RSP(q * $ + t)]);", L, B);
    else
      for (int q = 0; q < L; ++q) b.f("dc = cadd(dc, rsc[RSP($ + t)]);", q * B);
    b.line("dcsh[t] = dc;");
    b.raw("  }\n");
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf);
    work_items(b, total, tpf, [&](const std::string& rx) {
      b.f("cplx bh = $[$ + $ / $];", wl, bh_row, rx, B);
      b.f("cplx aq = rsc[RSP($)];", rx);
      b.line("cplx pr = cmul(aq, bh);");
      b.f("rsc[RSP($)] = cmk(pr.x, -pr.y);", rx);
    });
    b.barrier();
    emit_batched_stockham(b, "rsc", B, L, tpf);
    open_group_loop(b, B);
    b.f("$[SHP(t)] = dcsh[t];", buf);
    b.raw("  }\n");
    work_items(b, total, tpf, [&](const std::string& rx) {
      b.f("int rq = $ / $; int rt = $ % $;", rx, B, rx, B);
      b.f("cplx fq = rsc[RSP($)];", rx);
      b.f("cplx cq = cmk(fq.x*$, -fq.y*$);", inv_l, inv_l);
      b.f("int po = (int)($[$ + rq].y);", wl, pm_row);
      b.f("$[SHP(po * $ + rt)] = cadd(g0sh[rt], cq);", buf, Ls);
    });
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
