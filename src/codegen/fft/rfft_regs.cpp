/*
 * Writes the source text of forward and inverse real FFT kernels that keep a transform's values in
 * registers between passes. Each emitter sets up the row, loads and transforms the first radix
 * groups, then hands them to RegPasses::run, which alternates twiddles, exchanges through a shared
 * slot and butterflies. The forward afterwards parks the spectrum in the same slot so that bins k
 * and N - k can be combined. The inverse does its combining while loading and sends conjugates
 * through the same forward passes, undoing the conjugation at the stores.
 */
#include "codegen/fft/rfft_regs.h"

#include <algorithm>
#include <sstream>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

int rfft_regs_scalars(int N, int ept, bool inverse) {
  const int T = N / ept;
  // The planar exchange needs T (ept + 1) + 32 scalars; the forward split
  // also views the slot as the N complex values of the spectrum.
  int s = T * (ept + 1) + 32;
  // With N = 64 and ept = 8, T is 8 and the exchange takes 8 * 9 + 32 = 104 scalars, while the
  // spectrum takes 128. The inverse never makes that complex view and stays at 104.
  if (!inverse) s = std::max(s, 2 * N);
  // Rounded up to even so that each slot, at a multiple of this size, starts on a whole complex
  // value; the forward casts it to cplx*.
  return (s + 1) & ~1;
}

namespace {

// The register FFT of length N over T = N / ept threads per transform:
// groups of r registers per pass, twiddles, exchanges through the slot `v`
// (real parts, then imaginary parts, one spare scalar per thread). The last
// pass leaves register k1 of group l at frequency tid + l T + k1 P.
class RegPasses {
 public:
  // Each radix must divide ept: a remainder would be lost in the group counts ept / r, and
  // registers would go untransformed.
  RegPasses(Builder& b, int N, const std::vector<int>& radices, int ept)
      : b_(b), N_(N), rad_(radices), ept_(ept), T_(N / ept), S_(static_cast<int>(radices.size())) {
    strides_.assign(S_ + 1, 1);
    // strides_[t] is the weight of digit t in a natural-order frequency: radices 4, 2, 2 give 1,
    // 4, 8, 16.
    for (int t = 0; t < S_; ++t) strides_[t + 1] = strides_[t] * rad_[t];
  }

  int T() const { return T_; }
  // Butterfly index names of the first pass, one per group.
  std::vector<std::string> first_groups() {
    // A thread holds ept values, hence ept / r groups. Taking butterflies tid + l T lets the T
    // threads cover all N / r of them once.
    const int m = N_ / rad_[0], lpt = m / T_;
    std::vector<std::string> js;
    for (int l = 0; l < lpt; ++l) {
      js.push_back(b_.fresh("j"));
      b_.f("int $ = tid + $;", js.back(), l * T_);
    }
    return js;
  }
  int first_m() const { return N_ / rad_[0]; }
  int first_r() const { return rad_[0]; }

  // Runs every pass on the loaded, first-radix-transformed groups; returns
  // the registers as ys[l][k1] of the last pass and its P.
  std::vector<std::vector<std::string>> run(std::vector<std::vector<std::string>> ys, std::vector<std::string> js,
                                            int& P_last) {
    // P is the product of the radices already done and M the length left. Up to the last pass, a
    // butterfly has flat index q + P j, with q < P made of the output digits so far and j < m its
    // position; thread index % T holds it as group index / T.
    int P = 1;
    for (int s = 0; s < S_; ++s) {
      const int M = N_ / P, r = rad_[s], m = M / r, lpt = ept_ / r;
      // In the last pass m is 1 and j is 0, so all factors would be 1.
      if (m > 1) twiddles(ys, js, M, r);
      if (s == S_ - 1) {
        P_last = P;
        return ys;
      }
      const int P2 = P * r, r2 = rad_[s + 1], m2 = N_ / P2 / r2, lpt2 = P2 * m2 / T_;
      const bool last_next = s == S_ - 2;
      std::vector<std::string> q2s, j2s;
      std::vector<std::vector<std::string>> nys(lpt2);
      for (int l = 0; l < lpt2; ++l) {
        const std::string q2 = b_.fresh("q"), j2 = b_.fresh("j");
        if (last_next) {
          // Mixed-radix digit reversal: the last pass then writes its
          // outputs in natural order.
          b_.f("int $ = 0; { int rem = tid + $;", q2, l * T_);
          // Digits are peeled from the highest down and weighted in reverse. For radices 4, 2, 2
          // at s = 1, P2 is 8: index 5 gives d = 1 at stride 4, adding 8 / 8 = 1, then d = 1 at
          // stride 1, adding 8 / 4 = 2, so q2 is 3.
          for (int t = s; t >= 0; --t) {
            int prod = 1;
            for (int i = 0; i <= t; ++i) prod *= rad_[i];
            b_.f("  { int d = rem / $; rem = rem % $; $ += d * $; }", strides_[t], strides_[t], q2, P2 / prod);
          }
          b_.line("}");
          j2s.push_back("0");
        } else {
          b_.f("int $ = (tid + $) % $; int $ = (tid + $) / $;", q2, l * T_, P2, j2, l * T_, P2);
          j2s.push_back(j2);
        }
        q2s.push_back(q2);
        for (int j1 = 0; j1 < r2; ++j1) {
          nys[l].push_back(b_.fresh("u"));
          // Declared without a value because x and y arrive in two separate exchanges.
          b_.f("cplx $;", nys[l].back());
        }
      }
      std::vector<std::string> es, ks;
      for (int l = 0; l < lpt2; ++l) {
        es.push_back(b_.fresh("e"));
        ks.push_back(b_.fresh("k"));
        // Finds who produced each input: the newest digit q2 % r names the output register k1,
        // while q2 / r and j2 give the flat index of the butterfly. Leg j1 sits j1 * m2 positions
        // further on, which adds j1 * m2 * P to that index.
        b_.f("int $ = $ / $ + $ * $;", es[l], q2s[l], r, P, j2s[l]);
        b_.f("int $ = ($ % $) * $;", ks[l], q2s[l], r, lpt);
      }
      // Moving one component at a time lets N scalars plus padding serve for N complex values, at
      // the cost of more barriers. A thread writes only its own ept scalars from wb on, and reads
      // other threads' scalars after the barrier.
      for (const char* c : {"x", "y"}) {
        for (int l = 0; l < lpt; ++l)
          for (int k1 = 0; k1 < r; ++k1) b_.f("v[wb + $] = $.$;", l + k1 * lpt, ys[l][k1], c);
        b_.barrier();
        for (int l = 0; l < lpt2; ++l)
          for (int j1 = 0; j1 < r2; ++j1)
            b_.f("$.$ = v[(($ + $) % $) * $ + ($ + $) / $ + $];", nys[l][j1], c, es[l], j1 * m2 * P, T_, ept_ + 1,
                 es[l], j1 * m2 * P, T_, ks[l]);
        // Keeps the next write from overtaking a slower reader. After the last imaginary read
        // run() writes nothing more, so a caller that reuses the slot must place its own barrier.
        if (!(c[0] == 'y' && last_next)) b_.barrier();
      }
      ys.assign(lpt2, {});
      for (int l = 0; l < lpt2; ++l) ys[l] = emit_radix_dft(b_, nys[l], r2, false);
      js = j2s;
      P = P2;
    }
    P_last = P;
    return ys;
  }

 private:
  // Register k1 of group l times exp(-2 pi i j k1 / M): from the table when
  // one is registered for M, else one sincos per group and chained products.
  void twiddles(std::vector<std::vector<std::string>>& ys, const std::vector<std::string>& js, int M, int r) {
    // The table index j * k1 stays below M, since j < m and k1 < r.
    const bool table = b_.lut_stride(M) != 0;
    for (size_t l = 0; l < ys.size(); ++l) {
      Val w1, fac;
      if (!table) w1 = b_.twiddle(js[l], M, false, false);
      for (int k1 = 1; k1 < r; ++k1) {
        Val w;
        if (table) {
          w = b_.twiddle(js[l] + " * " + std::to_string(k1), M, false, false);
        } else {
          // fac runs through w1, w1^2, w1^3 and so on, so k1 has to go up by one without gaps.
          fac = k1 == 1 ? w1 : b_.cmul(fac, w1);
          w = fac;
        }
        ys[l][k1] = b_.call2("cmul", Val{ys[l][k1], Val::Kind::Complex}, w).name;
      }
    }
  }

  Builder& b_;
  int N_;
  std::vector<int> rad_;
  int ept_, T_, S_;
  std::vector<int> strides_;
};

// Arithmetic uses dt throughout; io only decides iot, the complex type of the stored bins.
std::string preamble(const Backend& be, Dtype dt, Dtype io) {
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "typedef "
    << (io == dt ? "cplx" : be.vec2(io)) << " iot;\n";
  return o.str();
}

// The last block may own more transforms than rows remain. With nrows = 5 and rpb = 4, block 1 has
// batches 4 to 7, and 5 to 7 read row 4 again through brow. They must still run, because they
// share the block's barriers, but must not store.
void row_setup(Builder& b, int rpb, int T, const std::string& elt, const std::string& one, int row_len) {
  const Backend& be = b.be();
  b.f("int tid = $ % $;", be.tid_in_block(), T);
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), T);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("const $* $ = x + brow * $;", elt, one, row_len);
}

}  // namespace

std::string emit_rfft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, int rpb, Dtype io,
                           int ept, bool odd) {
  if (io != Dtype::F16) io = dt;
  const int T = N / ept, n = odd ? N : 2 * N, pad = ept + 1;
  const std::string scr = be.scalar(dt), ist = be.scalar(io);
  const int instS = rfft_regs_scalars(N, ept, false);
  std::ostringstream o;
  o << preamble(be, dt, io) << shp_def();
  o << be.kernel_prefix() << " __launch_bounds__(" << T * rpb << ") orvane_rfft(" << be.in_ptr(ist) << " x, "
    << be.out_ptr("iot") << " out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3)
    << ") {\n  " << be.shared_decl(scr, "shbuf") << "\n";

  Builder b(dt, be);
  // Registered for n and not N: the split of an even row needs exp(-2 pi i k / n) with n = 2 N.
  register_f64_luts(b, dt, n, "tw", {});
  // One real row per transform: an odd row as the real part of a complex
  // row of its own length (another row beside it would reach its spectrum
  // through rounding and NaN), an even one as its sample pairs.
  row_setup(b, rpb, T, ist, "xb", n);
  b.f("$* v = shbuf + ($ / $) * $;", scr, be.tid_in_block(), T, instS);
  b.line("int wb = tid * " + std::to_string(pad) + ";");

  RegPasses passes(b, N, radices, ept);
  const std::vector<std::string> js = passes.first_groups();
  const int r0 = passes.first_r(), m0 = passes.first_m();
  std::vector<std::vector<std::string>> ys;
  for (const std::string& j : js) {
    std::vector<std::string> in;
    for (int j1 = 0; j1 < r0; ++j1) {
      const std::string c = b.fresh("c");
      b.f("int $ = $ + $;", c, j, j1 * m0);
      const std::string u = b.fresh("u");
      if (odd)
        b.f("cplx $ = cmk(($)xb[$], ($)0);", u, scr, c, scr);
      else
        b.f("cplx $ = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", u, scr, c, scr, c);
      in.push_back(u);
    }
    ys.push_back(emit_radix_dft(b, in, r0, false));
  }
  int P = 1;
  ys = passes.run(ys, js, P);

  // The spectrum goes to the slot as N complex values, then is split.
  b.barrier();
  // The barrier just above stands in for the one run() leaves out: Z covers the same scalars that
  // other threads may still be reading as imaginary parts.
  b.line("cplx* Z = (cplx*)v;");
  for (size_t l = 0; l < ys.size(); ++l)
    for (size_t k1 = 0; k1 < ys[l].size(); ++k1)
      b.f("Z[tid + $] = $;", static_cast<int>(k1) * P + static_cast<int>(l) * T, ys[l][k1]);
  b.barrier();
  const int nb = odd ? N / 2 + 1 : N + 1;
  // Surplus transforms drop out only here, past the last barrier.
  b.line("if (batch < nrows) {");
  // The turns reach at least N / 2 and the test below trims the excess. With N = 64 and T = 8, the
  // turn c = 4 starts at 32, so only tid 0 does work in it.
  for (int c = 0; c <= ept / 2; ++c) {
    const std::string kk = b.fresh("kk");
    b.f("int $ = tid + $;", kk, c * T);
    b.f("if ($ <= $) {", kk, N / 2);
    b.f("cplx Zk = Z[$];", kk);
    if (odd) {
      // (Z[k] + conj Z[N-k]) / 2: Hermitian as a real row's spectrum is,
      // bin 0 exactly real.
      b.f("cplx Znk = Z[$ == 0 ? 0 : $ - $];", kk, N, kk);
      b.f("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", scr, scr, scr);
      b.line(store_stmt(be, OutMode::Complex, io, scr, "out[batch * " + std::to_string(nb) + " + " + kk + "]", "ar",
                        "ai"));
    } else {
      // For a power of two the mask wraps N - 0 back to 0 without a branch.
      if ((N & (N - 1)) == 0)
        b.f("cplx Znk = Z[($ - $) & $];", N, kk, N - 1);
      else
        b.f("cplx Znk = Z[$ == 0 ? 0 : $ - $];", kk, N, kk);
      // Z is the transform of even samples plus i times odd samples. Its Hermitian part is the
      // even samples' spectrum; the rest, divided by i, is the odd samples' spectrum, which is why
      // dr and di trade places below.
      b.f("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", scr, scr, scr);
      b.f("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", scr);
      b.f("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", scr, scr, scr);
      const Val w = b.twiddle(kk, n, false, false);
      b.f("$ wr = $.x, wi = $.y;", scr, w, w);
      b.f("$ tr = wr * xor_ - wi * xoi, ti = wr * xoi + wi * xor_;", scr);
      b.line(store_stmt(be, OutMode::Complex, io, scr, "out[batch * " + std::to_string(nb) + " + " + kk + "]",
                        "xer + tr", "xei + ti"));
      // The mirror bin is conj(xe - w xo), so one thread yields both k and N - k. At k = 0 this is
      // bin N; at k = N / 2 with N even both stores go to the same bin from the same thread.
      b.line(store_stmt(be, OutMode::Complex, io, scr,
                        "out[batch * " + std::to_string(nb) + " + " + std::to_string(N) + " - " + kk + "]",
                        "xer - tr", "-(xei - ti)"));
    }
    b.line("}");
  }
  b.line("}");
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_irfft_regs(int N, const std::vector<int>& radices, Dtype dt, const Backend& be, int rpb, Dtype io,
                            int ept, bool odd) {
  if (io != Dtype::F16) io = dt;
  const int T = N / ept, n = odd ? N : 2 * N, nb = n / 2 + 1;
  const std::string scr = be.scalar(dt), ost = be.scalar(io);
  const int instS = rfft_regs_scalars(N, ept, true);
  std::ostringstream o;
  // For even n the scale 1 / N is 2 / n; the 0.5 factors in the combining step supply the other
  // half.
  o << preamble(be, dt, io) << "#define INVSC ((" << scr << ")(1.0 / " << N << "))\n" << shp_def();
  o << be.kernel_prefix() << " __launch_bounds__(" << T * rpb << ") orvane_irfft(" << be.in_ptr("iot") << " X, "
    << be.out_ptr(ost) << " out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", " << be.arg_scalar("int", "nrows", 3)
    << ") {\n  " << be.shared_decl(scr, "shbuf") << "\n";

  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", {});
  b.f("int tid = $ % $;", be.tid_in_block(), T);
  b.f("long long batch = (long long)$ * $ + $ / $;", be.block_x(), rpb, be.tid_in_block(), T);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("const iot* Xb = X + brow * $;", nb);
  b.f("$* v = shbuf + ($ / $) * $;", scr, be.tid_in_block(), T, instS);
  b.line("int wb = tid * " + std::to_string(ept + 1) + ";");

  RegPasses passes(b, N, radices, ept);
  const std::vector<std::string> js = passes.first_groups();
  const int r0 = passes.first_r(), m0 = passes.first_m();
  std::vector<std::vector<std::string>> ys;
  for (const std::string& j : js) {
    std::vector<std::string> in;
    for (int j1 = 0; j1 < r0; ++j1) {
      const std::string c = b.fresh("c"), xk = b.fresh("Xk"), xm = b.fresh("Xm");
      b.f("int $ = $ + $;", c, j, j1 * m0);
      if (odd) {
        // conj(X[c]) of the row's own spectrum rebuilt over all N
        // frequencies (X[N-c] = conj X[c]); the imaginary part of bin 0 is
        // dropped (a real row has none).
        const std::string u = b.fresh("u");
        b.f("cplx $;", u);
        b.f("if ($ <= $) {", c, N / 2);
        b.f("iot ta = Xb[$];", c);
        b.f("$ = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y);", u, scr, c, scr, scr);
        b.line("} else {");
        // Above the middle the wanted conj(X[c]) equals the stored X[N - c], so no sign changes.
        b.f("iot ta = Xb[$ - $];", N, c);
        b.f("$ = cmk(($)ta.x, ($)ta.y);", u, scr, scr);
        b.line("}");
        in.push_back(u);
      } else {
        b.f("iot $s = Xb[$]; cplx $ = cmk(($)$s.x, ($)$s.y);", xk, c, xk, scr, xk, scr, xk);
        b.f("iot $s = Xb[$ - $]; cplx $ = cmk(($)$s.x, ($)$s.y);", xm, N, c, xm, scr, xm, scr, xm);
        // At c = 0 the pair is bins 0 and N, both real for a real row, so stray imaginary parts
        // are dropped before they can mix into the samples.
        b.f("if ($ == 0) { $.y = ($)0; $.y = ($)0; }", c, xk, scr, xm, scr);
        const std::string er = b.fresh("er"), ei = b.fresh("ei"), dr = b.fresh("dr"), di = b.fresh("di");
        b.f("$ $ = ($)0.5 * ($.x + $.x), $ = ($)0.5 * ($.y - $.y);", scr, er, scr, xk, xm, ei, scr, xk, xm);
        // dr and di hold the odd samples' spectrum still multiplied by its forward twiddle; the
        // conjugate twiddle w takes that off, and tr, ti also include the factor i.
        b.f("$ $ = ($)0.5 * ($.x - $.x), $ = ($)0.5 * ($.y + $.y);", scr, dr, scr, xk, xm, di, scr, xk, xm);
        const Val w = b.twiddle(c, n, false, true);
        const std::string tr = b.fresh("tr"), ti = b.fresh("ti");
        b.f("$ $ = -($.x * $ + $.y * $), $ = $.x * $ - $.y * $;", scr, tr, w, di, w, dr, ti, w, dr, w, di);
        const std::string u = b.fresh("u");
        // Conjugated on purpose: a forward transform of conj(Z) gives N conj(z), so no inverse
        // passes are needed.
        b.f("cplx $ = cmk($ + $, -($ + $));", u, er, tr, ei, ti);
        in.push_back(u);
      }
    }
    ys.push_back(emit_radix_dft(b, in, r0, false));
  }
  int P = 1;
  ys = passes.run(ys, js, P);

  b.line("if (batch < nrows) {");
  for (size_t l = 0; l < ys.size(); ++l)
    for (size_t k1 = 0; k1 < ys[l].size(); ++k1) {
      // The last pass is in natural order, so this offset plus tid is the index in z directly.
      const int idx = static_cast<int>(k1) * P + static_cast<int>(l) * T;
      const std::string& y = ys[l][k1];
      if (odd) {
        b.f("out[batch * $ + tid + $] = ($)($.x * INVSC);", n, idx, ost, y);
      } else {
        // z holds sample pairs: the real part is the even sample, and the negated imaginary part
        // is the odd one.
        b.f("out[batch * $ + 2 * (tid + $)] = ($)($.x * INVSC);", n, idx, ost, y);
        b.f("out[batch * $ + 2 * (tid + $) + 1] = ($)(-($.y) * INVSC);", n, idx, ost, y);
      }
    }
  b.line("}");
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
