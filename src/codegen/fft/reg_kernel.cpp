/*
 * Builds the source text of a batched complex FFT kernel in which each of T threads keeps ept
 * points of a row in registers. The shape function settles types, window, exchange mode and memory
 * size, and the emitter takes those settled values over its own arguments. The text then loads the
 * first groups, and for each pass applies twiddles, exchanges through shared memory and runs the
 * next butterflies, before storing. Three forms share this path: a split exchange that passes real
 * and imaginary parts in turn, a pair form that carries two rows in each __half2, and a windowed
 * form that moves whole complex values W positions at a time. Inverses are forward transforms
 * conjugated on load and store.
 */
#include "codegen/fft/reg_kernel.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/env_switch.h"
#include "codegen/epilogue.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

namespace {

constexpr double kTwoPi = 6.283185307179586;
using Names = std::vector<std::string>;

Val V(const std::string& s) { return Val{s, Val::Kind::Complex}; }

// A positive ORVANE_FFT_MINB (read at every generation) replaces the rule;
// zero, negative, overflowing or non-numeric text keeps it.
int minb_override(int rule) {
  const std::optional<std::string> v = env_copy("ORVANE_FFT_MINB");
  int n = 0;
  if (v && parse_env_int(*v, n) == EnvInt::Ok && n > 0) return n;
  return rule;
}

// One pass's groups as this thread holds them.
struct Group {
  // q is the text of the sub-problem number, 0 to P - 1, and j the text of the position inside it.
  // Register a of a group sits at position j + a*m before its butterfly, and holds output a after
  // it.
  std::string q, j;
  Names reg;
};

}  // namespace

// Accepts a schedule when each thread can hold whole groups in every pass: each radix must divide
// ept and the radices must multiply to exactly N. For N = 1024 and ept = 16, the radices 16, 8, 8
// pass with T = 64.
bool reg_fft_schedule_ok(int N, const std::vector<int>& radices, int ept, int W) {
  if (N < 1 || ept < 1 || ept > N || N % ept != 0 || radices.empty()) return false;
  long long prod = 1;
  for (const int r : radices) {
    if (r < 1 || ept % r != 0) return false;
    prod *= r;
    // Leaving as soon as prod exceeds N also keeps the 64-bit product from overflowing on a long
    // list.
    if (prod > N) return false;
  }
  if (prod != N) return false;
  const int w = (W <= 0 || W > N) ? N : W;
  // The window must cut N into equal rounds and give each of the T threads the same number of
  // entries per round.
  return N % w == 0 && w % (N / ept) == 0;
}

RegFftShape reg_fft_shape(int N, Dtype dt, bool inverse, int rpb, int W, Dtype io, int ept, bool split,
                          bool pair16) {
  RegFftShape s{};
  s.io = io == Dtype::F16 ? Dtype::F16 : dt;
  s.W = (W <= 0 || W > N) ? N : W;
  // The split exchange has no rounds, so it needs the whole sequence in shared memory.
  s.split = split && s.W == N;
  const bool pair_req = pair16 && s.W == N;
  s.pair = pair_req && dt == Dtype::F16 && s.split && !inverse;
  // hx keeps arithmetic in dt but passes exchanged values as half, which rounds them at each
  // exchange.
  s.hx = s.split && s.io == Dtype::F16 && dt != Dtype::F16 && half_exchange_on() && !s.pair;
  s.T = N / ept;
  s.block = s.T * rpb;
  s.rows_per_batch = s.pair ? 2 : 1;
  // Split rows give each thread ept + 1 slots for its ept values, plus 32 spare. The windowed form
  // needs room for W entries spread out by the SHP index.
  s.pad = s.split ? (ept + 1) * s.T + 32 : s.W + 1 + s.W / 16;
  const int scalar_bytes = dt == Dtype::F16 ? 2 : dt == Dtype::F32 ? 4 : 8;
  const int wbytes = s.pair ? 4 : s.hx ? 2 : scalar_bytes;
  s.elem_bytes = s.split ? wbytes : cbytes_of(dt);
  s.shared_bytes = static_cast<std::int64_t>(rpb) * s.pad * s.elem_bytes;
  s.minb = 0;
  if (s.split) {
    // N + T + 32 equals the split pad, so this tests twice the block's shared bytes. With N =
    // 4096, ept = 16 and 4-byte values, rpb = 1 gives 35072 and m = 2, while rpb = 4 gives 140288
    // and m = 0.
    const bool two = 2LL * wbytes * rpb * (N + s.T + 32) <= 98304;
    int m = two ? 2 : 0;
    if (s.io == Dtype::F16 && dt != Dtype::F16) {
      // These values replace the size-based choice even where the test above gave 0.
      if (N == 1024) m = 12;
      else if (N == 2048) m = 6;
      else if (N == 4096) m = 4;
    } else if (dt == Dtype::F16) {
      if (N == 4096) m = s.pair ? 3 : 8;
    }
    s.minb = minb_override(m);
  }
  return s;
}

// The arguments are expected to satisfy reg_fft_schedule_ok: the divisions by T, r and W below are
// taken as exact.
std::string emit_fft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, bool inverse,
                          int rpb, int W, Dtype io, int ept, bool split, bool pair16, bool inplace) {
  const RegFftShape sh = reg_fft_shape(N, dt, inverse, rpb, W, io, ept, split, pair16);
  io = sh.io;
  W = sh.W;
  split = sh.split;
  const bool pair = sh.pair, hx = sh.hx;
  const int S = static_cast<int>(radices.size()), T = sh.T, pad = sh.pad, rounds = N / W;
  const std::string scr = be.scalar(dt);
  const std::string wsc = pair ? "__half2" : hx ? be.scalar(Dtype::F16) : scr;
  std::vector<int> strides(S + 1, 1);
  // strides[t] is the product of the radices before pass t: radices 4, 4, 4 give 1, 4, 16, 64. It
  // is the weight of that pass's output digit in the final frequency.
  for (int t = 0; t < S; ++t) strides[t + 1] = strides[t] * radices[t];

  std::ostringstream o;
  // In the pair form each component of cplx holds the same component of two rows, so the usual
  // helpers are replaced by ones that work on both halves at once.
  if (pair) {
    const std::string q = be.func_qual();
    o << be.headers(Dtype::F16) << emit_dialect_defs(be) << "struct cplx { __half2 x, y; };\n"
      << "typedef __half2 iot;\n"
      << q << "cplx cmk(__half2 r, __half2 i){cplx z;z.x=r;z.y=i;return z;}\n"
      << q << "cplx cmk(__half r, __half i){return cmk(__half2half2(r), __half2half2(i));}\n"
      << q << "cplx cmk(float r, float i){return cmk(__float2half2_rn(r), __float2half2_rn(i));}\n"
      << q << "cplx cadd(cplx a, cplx b){return cmk(__hadd2(a.x,b.x), __hadd2(a.y,b.y));}\n"
      << q << "cplx csub(cplx a, cplx b){return cmk(__hsub2(a.x,b.x), __hsub2(a.y,b.y));}\n"
      << q
      << "cplx cmul(cplx a, cplx b){return cmk(__hsub2(__hmul2(a.x,b.x), __hmul2(a.y,b.y)), "
         "__hadd2(__hmul2(a.x,b.y), __hmul2(a.y,b.x)));}\n"
      // A real constant scales both rows: the radix modules, the symmetric
      // primes and the 1/r of composite inverses write component * (__half)c.
      << q << "__half2 operator*(__half2 a, __half b){return __hmul2(a, __half2half2(b));}\n";
  } else {
    o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "typedef "
      << (io == dt ? std::string("cplx") : be.vec2(io)) << " iot;\n";
    if (inverse) o << "#define INVSC ((" << scr << ")(1.0 / " << N << "))\n";
  }
  o << shp_def() << be.kernel_prefix() << " __launch_bounds__(" << T * rpb;
  // A zero minb means the bound is left out of the launch attribute.
  if (sh.minb != 0) o << ", " << sh.minb;
  // In place, x and out may name the same memory, so plain pointers are written instead of the
  // backend's argument forms.
  const std::string xq = inplace ? "const iot* " : be.in_ptr("iot") + " ";
  const std::string oq = inplace ? "iot* " : be.out_ptr("iot") + " ";
  o << ") orvane_fft(" << xq << "x, " << oq << "out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", "
    << be.arg_scalar("int", "nrows", 3) << ") {\n";
  o << "  " << be.shared_decl(split ? wsc : "cplx", "shbuf") << "\n";

  Builder b(dt, be);
  // The tables have to be registered before the passes ask lut_stride which lengths they serve.
  register_f64_luts(b, dt, N, "tw", radices);
  b.f("int tid = $ % $;", be.tid_in_block(), T);
  // A block transforms rpb sequences, with T consecutive threads to each; tid is the thread's
  // place within its own sequence.
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), T);
  if (pair) {
    b.line("long long row0 = 2 * batch; long long row1 = row0 + 1;");
    // Reads are clamped to the last row, so an odd count stays in bounds. With nrows = 5, batch 2
    // has row0 = 4 and row1 = 5; both halves load row 4, and the store of row1 is skipped.
    b.line("long long r0c = row0 < nrows - 1 ? row0 : nrows - 1;");
    b.line("long long r1c = row1 < nrows - 1 ? row1 : nrows - 1;");
    b.f("const iot* xa = x + r0c * $;", N);
    b.f("const iot* xc = x + r1c * $;", N);
  } else {
    b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
    b.f("const iot* xb = x + brow * $;", N);
  }
  if (split) {
    b.f("$* v = shbuf + ($ / $) * $;", wsc, be.tid_in_block(), T, pad);
    // Each thread writes to its own run of ept + 1 slots starting at wb, so no two threads write
    // the same slot.
    b.f("int wb = tid * $;", ept + 1);
  } else {
    b.f("cplx* v = shbuf + ($ / $) * $;", be.tid_in_block(), T, pad);
  }

  // First pass: loads and the group DFTs (always forward; the inverse
  // conjugates on load and store).
  int P = 1;
  std::vector<Group> groups;
  {
    const int r = radices[0], m = N / r, lpt = m / T;
    // With N = 1024, T = 64 and r = 8, m is 128 and a thread holds two groups, at j = tid and j =
    // tid + 64.
    for (int l = 0; l < lpt; ++l) {
      Group g;
      g.q = "0";
      g.j = b.fresh("j");
      b.f("int $ = tid + $;", g.j, l * T);
      Names in;
      for (int j1 = 0; j1 < r; ++j1) {
        const std::string u = b.fresh("u");
        if (pair)
          b.f("iot ta$ = xa[$ + $]; iot tb$ = xc[$ + $]; cplx $ = cmk(__halves2half2(ta$.x, tb$.x), "
              "__halves2half2(ta$.y, tb$.y));",
              u, g.j, j1 * m, u, g.j, j1 * m, u, u, u, u, u);
        else if (inverse)
          b.f("iot t$ = xb[$ + $]; cplx $ = cmk(($)t$.x, -($)t$.y);", u, g.j, j1 * m, u, scr, u, scr, u);
        else
          b.f("iot t$ = xb[$ + $]; cplx $ = cmk(($)t$.x, ($)t$.y);", u, g.j, j1 * m, u, scr, u, scr, u);
        in.push_back(u);
      }
      g.reg = emit_radix_dft(b, in, r, false);
      groups.push_back(std::move(g));
    }
  }

  // On entry to pass s the butterflies of that pass have already run, and P is the product of the
  // radices before it.
  for (int s = 0; s < S; ++s) {
    const int M = N / P, r = radices[s], m = M / r, lpt = P * m / T;
    // Twiddles exp(-2 pi i j k1 / M) on register k1 of each group.
    if (m > 1) {
      // A stride of 0 means no registered table serves length M, so the twiddles are computed
      // instead.
      const int stride = b.lut_stride(M);
      for (Group& g : groups) {
        // The half-precision case steps from one power to the next in float, so half rounding does
        // not build up from one k1 to the next.
        if (dt == Dtype::F16 && stride == 0) {
          const std::string ag = b.fresh("ag"), br = b.fresh("br"), bi = b.fresh("bi"), wr = b.fresh("wr"),
                            wi = b.fresh("wi");
          b.f("float $ = (float)($) * $;", ag, g.j, -kTwoPi / M);
          b.f("float $, $; $", br, bi, be.sincos(Dtype::F32, ag, br, bi));
          b.f("float $ = $, $ = $;", wr, br, wi, bi);
          for (int k1 = 1; k1 < r; ++k1) {
            const Val w = b.cmk("(" + wr + ")", "(" + wi + ")");
            g.reg[k1] = b.cmul(V(g.reg[k1]), w).name;
            // The power is advanced after use, and the step after the last register is left out.
            if (k1 < r - 1)
              b.f("{ float t = $ * $ - $ * $; $ = $ * $ + $ * $; $ = t; }", wr, br, wi, bi, wi, wr, bi, wi, br, wr);
          }
        } else if (stride == 0) {
          // One computed twiddle is raised to successive powers by multiplication; the table
          // branch looks up each j * k1 directly.
          const Val w1 = b.twiddle(g.j, M, false, false);
          Val wk = w1;
          for (int k1 = 1; k1 < r; ++k1) {
            if (k1 > 1) wk = b.cmul(wk, w1);
            g.reg[k1] = b.cmul(V(g.reg[k1]), wk).name;
          }
        } else {
          for (int k1 = 1; k1 < r; ++k1) {
            const Val wk = b.twiddle(g.j + " * " + std::to_string(k1), M, false, false);
            g.reg[k1] = b.cmul(V(g.reg[k1]), wk).name;
          }
        }
      }
    }
    // After the last pass m is 1, so there are no twiddles left and nothing more to exchange.
    if (s == S - 1) break;

    // Exchange into pass s+1.
    const int P2 = P * r, M2 = m, r2 = radices[s + 1], m2 = M2 / r2, lpt2 = P2 * m2 / T;
    const bool last = s == S - 2;
    std::vector<Group> next(lpt2);
    for (int l = 0; l < lpt2; ++l) {
      Group& g = next[l];
      g.q = b.fresh("q");
      g.j = b.fresh("j");
      if (split && last) {
        // Digit reversal of the sub-problem index: the last pass then
        // produces its outputs in natural order.
        b.f("int $ = 0; { int rem = tid + $;", g.q, l * T);
        for (int t = s; t >= 0; --t)
          b.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", strides[t], strides[t], g.q, P2 / strides[t + 1]);
        b.line("}");
        g.j = "0";
      } else if (split) {
        // Consecutive threads take consecutive sub-problems here, while the windowed form below
        // walks positions first. The read addresses of the split exchange depend on this layout.
        b.f("int $ = (tid + $) % $; int $ = (tid + $) / $;", g.q, l * T, P2, g.j, l * T, P2);
      } else if (P2 * m2 == T) {
        b.f("int $ = tid / $; int $ = tid % $;", g.q, m2, g.j, m2);
      } else {
        b.f("int $ = (tid + $) / $; int $ = (tid + $) % $;", g.q, l * T, m2, g.j, l * T, m2);
      }
      for (int j1 = 0; j1 < r2; ++j1) {
        g.reg.push_back(b.fresh("u"));
        b.f("cplx $;", g.reg.back());
      }
    }
    if (split) {
      std::vector<std::string> e(lpt2), k(lpt2);
      for (int l = 0; l < lpt2; ++l) {
        e[l] = b.fresh("e");
        k[l] = b.fresh("k");
        // Inverts the layout of the previous pass to find who wrote a value: q / r is the old
        // sub-problem and q % r the old output number. In the first exchange for N = 64, ept = 4
        // and radices 4, 4, 4, tid = 6 has q = 2, j = 1, so e = 1 and k = 2. For j1 = 3, off = 12
        // selects thread 13, slot 13*5 + 0 + 2 = 67.
        b.f("int $ = $ / $ + $ * $;", e[l], next[l].q, r, P, next[l].j);
        b.f("int $ = ($ % $) * $;", k[l], next[l].q, r, lpt);
      }
      // The real parts make the whole trip before the imaginary parts reuse the same slots, which
      // halves the shared memory needed.
      for (const char* c : {"x", "y"}) {
        for (int l = 0; l < lpt; ++l)
          for (int k1 = 0; k1 < r; ++k1) b.f("v[wb + $] = $.$;", l + k1 * lpt, groups[l].reg[k1], c);
        b.barrier();
        for (int l = 0; l < lpt2; ++l)
          for (int j1 = 0; j1 < r2; ++j1) {
            const int off = j1 * m2 * P;
            b.f("$.$ = v[(($ + $) % $) * $ + ($ + $) / $ + $];", next[l].reg[j1], c, e[l], off, T, ept + 1, e[l], off,
                T, k[l]);
          }
        // Reads must finish before the next writes reuse the slots. After the last imaginary read
        // nothing writes to v again, so that barrier is left out.
        if (!(c[0] == 'y' && last)) b.barrier();
      }
    } else {
      for (int rd = 0; rd < rounds; ++rd) {
        // Each round handles positions lo to lo + W - 1. With N = 1024 and W = 512, position 700
        // moves in round 1 through v[SHP(188)]. A position falls in exactly one round, so after
        // the loop every register declared above has been filled once.
        const int lo = rd * W;
        for (int l = 0; l < lpt; ++l)
          for (int k1 = 0; k1 < r; ++k1) {
            const std::string pos = "(" + groups[l].q + " * " + std::to_string(r) + " + " + std::to_string(k1) +
                                    ") * " + std::to_string(m) + " + " + groups[l].j;
            if (rounds == 1) b.f("v[SHP($)] = $;", pos, groups[l].reg[k1]);
            else b.f("{ int d = $; if (d >= $ && d < $) v[SHP(d - $)] = $; }", pos, lo, lo + W, lo, groups[l].reg[k1]);
          }
        // The first barrier makes the round's writes visible before they are read; the one after
        // the reads keeps the next round or exchange from overwriting slots still in use.
        b.barrier();
        for (int l = 0; l < lpt2; ++l)
          for (int j1 = 0; j1 < r2; ++j1) {
            const std::string pos = next[l].q + " * " + std::to_string(M2) + " + " + next[l].j + " + " +
                                    std::to_string(j1 * m2);
            if (rounds == 1) b.f("$ = v[SHP($)];", next[l].reg[j1], pos);
            else b.f("{ int d = $; if (d >= $ && d < $) $ = v[SHP(d - $)]; }", pos, lo, lo + W, next[l].reg[j1], lo);
          }
        b.barrier();
      }
    }
    for (Group& g : next) g.reg = emit_radix_dft(b, g.reg, r2, false);
    groups = std::move(next);
    P = P2;
  }

  // Stores. The last pass leaves register k1 of group l at frequency
  // l*T + tid + k1*P (pair and split) or at digit-reversed positions.
  const int lpt = P / T;
  // The second conjugation and the 1/N scale of an inverse are applied here, together with the
  // store.
  auto re_of = [&](const std::string& z) { return inverse ? z + ".x * INVSC" : z + ".x"; };
  auto im_of = [&](const std::string& z) { return inverse ? "-(" + z + ".y * INVSC)" : z + ".y"; };
  if (pair) {
    for (int l = 0; l < lpt; ++l)
      for (int k1 = 0; k1 < radices[S - 1]; ++k1) {
        const std::string& z = groups[l].reg[k1];
        const int off = l * T + k1 * P;
        // The low halves belong to row0 and the high halves to row1. Each row is tested
        // separately, so a repeated last row is not written twice.
        b.f("if (row0 < nrows) out[row0 * $ + tid + $] = __halves2half2(__low2half($.x), __low2half($.y));", N, off, z,
            z);
        b.f("if (row1 < nrows) out[row1 * $ + tid + $] = __halves2half2(__high2half($.x), __high2half($.y));", N, off,
            z, z);
      }
  } else if (split) {
    // The digit reversal in the last exchange has already put frequencies in order, so the
    // registers go straight to out.
    for (int l = 0; l < lpt; ++l)
      for (int k1 = 0; k1 < radices[S - 1]; ++k1) {
        const std::string& z = groups[l].reg[k1];
        const std::string dst = "out[batch * " + std::to_string(N) + " + tid + " + std::to_string(l * T + k1 * P) + "]";
        b.f("if (batch < nrows) { $ }", store_stmt(be, OutMode::Complex, io, scr, dst, re_of(z), im_of(z)));
      }
  } else {
    std::vector<std::string> opos(lpt);
    for (int l = 0; l < lpt; ++l) {
      opos[l] = b.fresh("o");
      // Turns the sub-problem number back into a frequency by reversing its digits. With radices
      // 4, 4, 4 and P = 16, q = 9 gives digits 2 and 1, hence 2*1 + 1*4 = 6; register k1 then
      // belongs at 6 + 16*k1.
      b.f("int $ = 0; { int rem = $;", opos[l], groups[l].q);
      for (int t = 0; t + 1 < S; ++t) {
        const int div = P / strides[t + 1];
        b.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", div, div, opos[l], strides[t]);
      }
      b.line("}");
    }
    for (int rd = 0; rd < rounds; ++rd) {
      const int lo = rd * W;
      for (int l = 0; l < lpt; ++l)
        for (int k1 = 0; k1 < radices[S - 1]; ++k1) {
          const std::string pos = opos[l] + " + " + std::to_string(k1 * P);
          if (rounds == 1) b.f("v[SHP($)] = $;", pos, groups[l].reg[k1]);
          else b.f("{ int d = $; if (d >= $ && d < $) v[SHP(d - $)] = $; }", pos, lo, lo + W, lo, groups[l].reg[k1]);
        }
      b.barrier();
      // One more trip through shared memory puts the window in natural order, and each thread
      // writes W / T entries of it, T apart.
      for (int i = 0; i < W / T; ++i) {
        const std::string dst = "out[batch * " + std::to_string(N) + " + " + std::to_string(lo) + " + tid + " +
                                std::to_string(i * T) + "]";
        // Batches past nrows read a clamped row and still take part in the barriers, but store
        // nothing.
        b.f("if (batch < nrows) { cplx t = v[SHP(tid + $)]; $ }", i * T,
            store_stmt(be, OutMode::Complex, io, scr, dst, re_of("t"), im_of("t")));
      }
      // After the final round no later write can disturb the reads, so no barrier follows it.
      if (rd + 1 < rounds) b.barrier();
    }
  }
  // The body was collected in the Builder while the signature went to o, so they are joined here.
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
