/*
 * Writes the kernel text of autosort FFT passes that the threads of a block work through together
 * in shared memory. A driver loop walks a list of passes, picks a form for each radix and keeps
 * Ls, the product of the radices already done, which sets the twiddles and store positions of the
 * next pass. The passes overwrite the buffer they read, so each one gathers its inputs, holds
 * values in per-thread variables across a barrier, stores, and ends with another barrier. Work is
 * dealt out in slots tid, tid + tpf, and so on, with guards for slots past the end.
 */
#include "codegen/fft/stockham.h"

#include "codegen/env_switch.h"
#include "codegen/fft/rader_coop.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

void emit_leg_twiddles(Builder& b, std::vector<std::string>& legs, const std::string& idx, int denom, bool inverse) {
  const int r = static_cast<int>(legs.size());
  // With a table, each leg reads its own entry, which avoids the rounding of chained products. For
  // idx < Ls and denom = r * Ls, the index a * idx stays below denom.
  if (b.lut_stride(denom) != 0) {
    for (int a = 1; a < r; ++a) {
      const Val w = b.twiddle(std::to_string(a) + " * " + idx, denom, false, inverse);
      legs[a] = b.cmul(w, Val{legs[a], Val::Kind::Complex}).name;
    }
    return;
  }
  const Val w1 = b.twiddle(idx, denom, false, inverse);
  Val w = w1;
  for (int a = 1; a < r; ++a) {
    legs[a] = b.cmul(w, Val{legs[a], Val::Kind::Complex}).name;
    // The last leg needs no further power: radix 4 uses w, w^2 and w^3 with two chain products.
    if (a < r - 1) w = b.cmul(w, w1);
  }
}

void emit_inplace_stage(Builder& b, const std::string& buf, int M, int r, int Ls, int tpf, const std::string& tag,
                        bool inverse) {
  // Nt butterflies are shared among tpf threads, rounded up: Nt = 8 with tpf = 3 gives 3 slots per
  // thread, and the guard t < Nt idles the one left over.
  const int Nt = M / r, rLs = r * Ls, num = (Nt + tpf - 1) / tpf;
  b.fraw("  {  // $\n", tag);
  struct Fly {
    std::string t, ii, jj;
    std::vector<std::string> g;
  };
  std::vector<Fly> fly(num > 0 ? num : 0);
  // Every load of the pass happens before its first barrier, every store
  // after it: the pass overwrites the buffer it reads.
  for (int m = 0; m < num; ++m) {
    Fly& y = fly[m];
    y.t = b.fresh("t");
    b.f("int $ = tid + $;", y.t, m * tpf);
    y.ii = b.fresh("ii");
    y.jj = b.fresh("jj");
    // Declared outside the guard because the part after the barrier uses them again.
    b.f("int $ = 0, $ = 0;", y.ii, y.jj);
    for (int a = 0; a < r; ++a) {
      y.g.push_back(b.fresh("g"));
      b.f("cplx $;", y.g[a]);
    }
    b.fraw("  if ($ < $) {\n", y.t, Nt);
    b.f("$ = $ % $; $ = $ / $;", y.ii, y.t, Ls, y.jj, y.t, Ls);
    // Leg a lies Nt slots after leg a - 1. For M = 24, r = 3 and Ls = 4, butterfly 5 reads slots
    // 5, 13 and 21.
    for (int a = 0; a < r; ++a) b.f("$ = $[SHP($ + $)];", y.g[a], buf, y.t, a * Nt);
    b.raw("  }\n");
  }
  // In that example butterfly 5 stores to 13, 17 and 21, and slot 17 is an input of butterfly 1.
  // Storing before every thread has loaded would corrupt it.
  b.barrier();
  for (int m = 0; m < num; ++m) {
    Fly& y = fly[m];
    b.fraw("  if ($ < $) {\n", y.t, Nt);
    // In the first pass ii is always 0, so all twiddles are 1 and are left out.
    if (Ls > 1) {
      if (b.lut_stride(rLs) != 0) {
        for (int a = 1; a < r; ++a) {
          const Val w = b.twiddle(std::to_string(a) + " * " + y.ii, rLs, false, inverse);
          y.g[a] = b.cmul(w, Val{y.g[a], Val::Kind::Complex}).name;
        }
      } else {
        // One sincos per butterfly; the powers W^a by repeated products.
        const Val w1 = b.twiddle(y.ii, rLs, false, inverse);
        Val w = w1;
        for (int a = 1; a < r; ++a) {
          if (a >= 2) w = b.cmul(w, w1);
          y.g[a] = b.cmul(w, Val{y.g[a], Val::Kind::Complex}).name;
        }
      }
    }
    const std::vector<std::string> out = emit_radix_dft(b, y.g, r, inverse);
    // Output bo goes to block jj of length r * Ls, at offset bo * Ls + ii. This placement does the
    // sorting, so no digit reversal follows the last pass.
    for (int bo = 0; bo < r; ++bo) b.f("$[SHP($*$ + $ + $)] = $;", buf, y.jj, rLs, bo * Ls, y.ii, out[bo]);
    b.raw("  }\n");
  }
  // The next pass, or the reader of the result, loads slots written by other threads.
  b.barrier();
  b.raw("  }\n");
}

namespace {
// Longest prime whose direct pass is unrolled over its inputs.
constexpr int kDirectUnrollMax = 64;
}  // namespace

// Each slot computes one output as a full sum over the r inputs, with stage twiddle and DFT factor
// merged into one exponent. Slot oi is output bo = oi % r of butterfly bt = oi / r, and input a is
// weighted by exp(-2 pi i a ph / rLs). This costs r terms per output but spreads a long prime over
// all the threads.
void emit_coop_direct(Builder& b, const std::string& buf, int M, int r, int Ls, int tpf) {
  const int S = (M + tpf - 1) / tpf, rLs = r * Ls;
  b.fraw("  {  // cooperative direct radix-$ prime (Ls=$)\n", r, Ls);
  std::vector<std::string> oi(S), acc(S);
  for (int s = 0; s < S; ++s) {
    oi[s] = b.fresh("oi");
    acc[s] = b.fresh("acc");
    b.f("int $ = tid + $;", oi[s], s * tpf);
    b.f("cplx $;", acc[s]);
    b.fraw("  if ($ < $) {\n", oi[s], M);
    const std::string bt = b.fresh("bt"), bo = b.fresh("bo"), bi = b.fresh("bi"), ph = b.fresh("ph");
    b.f("int $ = $ / $;", bt, oi[s], r);
    b.f("int $ = $ % $;", bo, oi[s], r);
    b.f("int $ = $ % $;", bi, bt, Ls);
    // ph stays below r * Ls. For M = 136, r = 17 and Ls = 4, slot 125 has bt = 7, bo = 6 and bi =
    // 3, so ph = 3 + 6 * 4 = 27.
    b.f("int $ = $ + $ * $;", ph, bi, bo, Ls);
    // Input 0 has twiddle 1 and starts the sum.
    b.f("$ = $[SHP($)];", acc[s], buf, bt);
    if (r > kDirectUnrollMax) {
      // Long primes: a loop over the inputs, each twiddle from its exact
      // index (a chain of r products would lose accuracy in float).
      const std::string a = b.fresh("da");
      b.fraw("  for (int $ = 1; $ < $; ++$) {\n", a, a, r, a);
      // The remainder brings the index back into one period of the twiddle.
      const Val w = b.twiddle("(" + ph + " * " + a + ") % " + std::to_string(rLs), rLs, false, false);
      const Val term = b.cmul(w, Val{buf + "[SHP(" + bt + " + " + a + " * " + std::to_string(M / r) + ")]",
                                     Val::Kind::Complex});
      b.f("$ = cadd($, $);", acc[s], acc[s], term);
      b.raw("  }\n");
    } else {
      // Short primes take one twiddle and build its powers by repeated products, with the input
      // offsets fixed at emission.
      const Val w1 = b.twiddle(ph, rLs, false, false);
      Val w = w1;
      for (int a = 1; a < r; ++a) {
        const std::string xa =
            buf + "[SHP(" + bt + " + " + std::to_string(static_cast<long long>(a) * (M / r)) + ")]";
        const Val term = b.cmul(w, Val{xa, Val::Kind::Complex});
        b.f("$ = cadd($, $);", acc[s], acc[s], term);
        if (a < r - 1) w = b.cmul(w, w1);
      }
    }
    b.raw("  }\n");
  }
  // The sums wait in acc, since the stores below land on slots that other threads are still
  // summing over.
  b.barrier();
  for (int s = 0; s < S; ++s) {
    b.fraw("  if ($ < $) {\n", oi[s], M);
    const std::string bt = b.fresh("bt"), bo = b.fresh("bo"), bi = b.fresh("bi"), bj = b.fresh("bj");
    b.f("int $ = $ / $;", bt, oi[s], r);
    b.f("int $ = $ % $;", bo, oi[s], r);
    b.f("int $ = $ % $;", bi, bt, Ls);
    b.f("int $ = $ / $;", bj, bt, Ls);
    // Slot 125 of the example has bj = 1 and stores at 1 * 68 + 6 * 4 + 3 = 95.
    b.f("$[SHP($*$ + $*$ + $)] = $;", buf, bj, rLs, bo, Ls, bi, acc[s]);
    b.raw("  }\n");
  }
  b.barrier();
  b.raw("  }\n");
}

namespace {

std::string stage_tag(int r, int Ls) {
  return "in-place radix-" + std::to_string(r) + " (Ls=" + std::to_string(Ls) + ")";
}

}  // namespace

std::string emit_stockham_passes(Builder& b, std::string buf, int M, const std::vector<int>& sched, int tpf,
                                 bool inverse) {
  // A leftover product of primes above 13 (289 = 17 * 17) comes as one pass
  // per prime: as one register DFT it is a single thread's straight-line FFT
  // that takes NVRTC minutes.
  int Ls = 1;
  for (const FftPass& p : inplace_passes(sched, inverse)) {
    if (p.form == PassForm::Straight) {
      emit_inplace_stage(b, buf, M, p.r, Ls, tpf, stage_tag(p.r, Ls), inverse);
    } else if (p.form == PassForm::Direct || env_copy("ORVANE_RADER_DIRECT")) {
      // Read at every emission: a test or a caller may switch it between
      // kernels of one process.
      emit_coop_direct(b, buf, M, p.r, Ls, tpf);
    } else {
      emit_coop_rader(b, buf, M, p.r, Ls, tpf);
    }
    // Passes of radix 4, 3 and 5 run with Ls = 1, 4 and 12. Ls must grow after every pass whatever
    // its form, or later twiddles and store positions would be wrong.
    Ls *= p.r;
  }
  return buf;
}

namespace {

// One radix-r pass of the batched transform: every work item a butterfly of
// one sequence, its radix-r DFT straight-line in registers.
void emit_batched_straight(Builder& b, const std::string& sc, int B, int L, int r, int Ls, int tpf) {
  // A work item is one butterfly of one sequence, so there are B * L / r of them, dealt out in per
  // slots to each thread.
  const int Nt = L / r, nb = B * Nt, per = (nb + tpf - 1) / tpf, rLs = r * Ls;
  b.fraw("  {  // batched radix-$ (L=$, Ls=$)\n", r, L, Ls);
  std::vector<std::string> bi(per);
  std::vector<std::vector<std::string>> ro(per);
  for (int s = 0; s < per; ++s) {
    bi[s] = b.fresh("bi");
    b.f("int $ = tid + $;", bi[s], s * tpf);
    for (int a = 0; a < r; ++a) {
      ro[s].push_back(b.fresh("ro"));
      // The DFT outputs are declared outside the guard because they are carried over the barrier;
      // here the transform is done before it, not after.
      b.f("cplx $;", ro[s][a]);
    }
    b.fraw("  if ($ < $) {\n", bi[s], nb);
    const std::string bf = b.fresh("rbf"), tt = b.fresh("rtt");
    b.f("int $ = $ / $;", bf, bi[s], B);
    b.f("int $ = $ % $;", tt, bi[s], B);
    std::vector<std::string> g(r);
    for (int a = 0; a < r; ++a) {
      g[a] = b.fresh("rg");
      // Sequence tt holds its element k at k * B + tt. With B = 4, L = 8 and r = 2, item 13 is
      // butterfly 3 of sequence 1 and reads slots 13 and 29.
      b.f("cplx $ = $[RSP(($ + $)*$ + $)];", g[a], sc, bf, a * Nt, B, tt);
    }
    if (Ls > 1) {
      const std::string ii = b.fresh("rii");
      b.f("int $ = $ % $;", ii, bf, Ls);
      emit_leg_twiddles(b, g, ii, rLs, false);
    }
    const std::vector<std::string> outs = emit_radix_dft(b, g, r, false);
    for (int a = 0; a < r; ++a) b.f("$ = $;", ro[s][a], outs[a]);
    b.raw("  }\n");
  }
  // The stores reuse slots that other work items read, so all loads must be finished.
  b.barrier();
  for (int s = 0; s < per; ++s) {
    b.fraw("  if ($ < $) {\n", bi[s], nb);
    const std::string bf = b.fresh("rbf"), tt = b.fresh("rtt"), ii = b.fresh("rii"), jj = b.fresh("rjj");
    b.f("int $ = $ / $;", bf, bi[s], B);
    b.f("int $ = $ % $;", tt, bi[s], B);
    b.f("int $ = $ % $;", ii, bf, Ls);
    b.f("int $ = $ / $;", jj, bf, Ls);
    // With Ls = 2, item 13 has ii = 1 and jj = 1 and stores to (4 + 0 + 1) * 4 + 1 = 21 and (4 + 2
    // + 1) * 4 + 1 = 29.
    for (int a = 0; a < r; ++a) b.f("$[RSP(($*$ + $ + $)*$ + $)] = $;", sc, jj, rLs, a * Ls, ii, B, tt, ro[s][a]);
    b.raw("  }\n");
  }
  b.barrier();
  b.raw("  }\n");
}

// One pass of a prime radix too long for straight-line code: every work item
// one output, summed over the r inputs in a loop whose twiddle index steps
// by the output's phase (exact in every precision, no products of products).
void emit_batched_direct(Builder& b, const std::string& sc, int B, int L, int r, int Ls, int tpf) {
  // Here a work item is one output of one sequence, so there are B * L of them.
  const int Nt = L / r, total = B * L, per = (total + tpf - 1) / tpf, rLs = r * Ls;
  b.fraw("  {  // batched direct radix-$ (L=$, Ls=$)\n", r, L, Ls);
  std::vector<std::string> oi(per), acc(per);
  for (int s = 0; s < per; ++s) {
    oi[s] = b.fresh("oi");
    acc[s] = b.fresh("acc");
    b.f("int $ = tid + $;", oi[s], s * tpf);
    b.f("cplx $;", acc[s]);
    b.fraw("  if ($ < $) {\n", oi[s], total);
    const std::string tt = b.fresh("rtt"), bt = b.fresh("bt"), ph = b.fresh("ph"), e = b.fresh("de"),
                      a = b.fresh("da");
    b.f("int $ = $ % $;", tt, oi[s], B);
    b.f("int $ = $ / $ / $;", bt, oi[s], B, r);
    // The remainders and products bind before the sum: this is (bt % Ls) + ((oi / B) % r) * Ls,
    // which is below rLs.
    b.f("int $ = $ % $ + $ / $ % $ * $;", ph, bt, Ls, oi[s], B, r, Ls);
    b.f("$ = $[RSP($*$ + $)];", acc[s], sc, bt, B, tt);
    b.f("int $ = 0;", e);
    b.fraw("  for (int $ = 1; $ < $; ++$) {\n", a, a, r, a);
    // Keeps e equal to a * ph modulo rLs. Both terms are below rLs, so one subtraction is enough:
    // with rLs = 34 and ph = 25, e runs 25, 16, 7.
    b.f("$ += $; if ($ >= $) $ -= $;", e, ph, e, rLs, e, rLs);
    const Val w = b.twiddle(e, rLs, false, false);
    const Val term = b.cmul(w, Val{sc + "[RSP((" + bt + " + " + a + " * " + std::to_string(Nt) + ")*" +
                                       std::to_string(B) + " + " + tt + ")]",
                                   Val::Kind::Complex});
    b.f("$ = cadd($, $);", acc[s], acc[s], term);
    b.raw("  }\n");
    b.raw("  }\n");
  }
  // Each sum reads r slots of its sequence, so no output may be stored until all sums are done.
  b.barrier();
  for (int s = 0; s < per; ++s) {
    b.fraw("  if ($ < $) {\n", oi[s], total);
    const std::string tt = b.fresh("rtt"), bt = b.fresh("bt"), bo = b.fresh("bo");
    b.f("int $ = $ % $;", tt, oi[s], B);
    b.f("int $ = $ / $ / $;", bt, oi[s], B, r);
    b.f("int $ = $ / $ % $;", bo, oi[s], B, r);
    // For B = 2, L = 51, r = 17 and Ls = 3, slot 77 has tt = 1, bt = 2 and bo = 4, and stores at
    // (0 + 12 + 2) * 2 + 1 = 29.
    b.f("$[RSP(($ / $ * $ + $ * $ + $ % $)*$ + $)] = $;", sc, bt, Ls, rLs, bo, Ls, bt, Ls, B, tt, acc[s]);
    b.raw("  }\n");
  }
  b.barrier();
  b.raw("  }\n");
}

}  // namespace

void emit_batched_stockham(Builder& b, const std::string& sc, int B, int L, int tpf) {
  int Ls = 1;
  for (const FftPass& p : batched_passes(L)) {
    if (p.form == PassForm::Straight)
      emit_batched_straight(b, sc, B, L, p.r, Ls, tpf);
    else
      emit_batched_direct(b, sc, B, L, p.r, Ls, tpf);
    // The span grows as in the single-sequence driver, and the order of batched_passes fixes the
    // twiddles of each pass.
    Ls *= p.r;
  }
}

}  // namespace codegen
}  // namespace orvane
