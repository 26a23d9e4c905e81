/*
 * Writes the source text of real FFT kernels that keep each transform in its own region of shared
 * memory. Both directions choose between three routes: an odd split into subsequences, a
 * full-length complex transform with the row as its real part, and a half-length transform of
 * sample pairs. The last two run Stockham passes in the region, with the real split after them on
 * the forward and the matching merge before them on the inverse. Region stride, thread count and
 * row clamping are common to all routes, and the inverse reuses forward passes on conjugated
 * input.
 */
#include "codegen/fft/rfft_shared.h"

#include <optional>
#include <sstream>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/running_twiddle.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

// Counted in complex entries. When padding is on, m = 128 adds 128 / 16 + 1 = 9 entries, on top of
// whatever rader_scratch asks for.
int rfft_shared_stride(int m) { return m + rader_scratch(m) + (use_mixed_bank_pad() ? m / 16 + 1 : 0); }

// Tells whether the 16-byte load fits the layout. It moves two F32 complex entries at once, so m
// must be even and the rows must be stored in the arithmetic type.
bool rfft_async_layout(int m, Dtype dt, Dtype io, int rpb) {
  if (dt != Dtype::F32 || io == Dtype::F16 || m % 2 != 0) return false;
  // Padding moves entries off the 16-byte boundary; so does an odd region
  // stride once a block holds more than one region.
  if (use_mixed_bank_pad()) return false;
  // An F32 entry is 8 bytes: a stride of 129 would put region 1 at byte 1032, which is 8 past a
  // multiple of 16.
  return rpb == 1 || rfft_shared_stride(m) % 2 == 0;
}

namespace {

std::string head(const Backend& be, Dtype dt, Dtype io, int tpf) {
  std::ostringstream o;
  o << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "typedef "
    << (io == dt ? "cplx" : be.vec2(io)) << " iot;\n"
    << "#define TPF " << tpf << "\n";
  return o.str();
}

// Leaves the kernel body open after the shared declaration; the emitters append the closing brace.
std::string sig(const Backend& be, int block, const char* name, const std::string& in_ty, const char* in,
                const std::string& out_ty) {
  return be.kernel_prefix() + " __launch_bounds__(" + std::to_string(block) + ") " + name + "(" + be.in_ptr(in_ty) +
         " " + in + ", " + be.out_ptr(out_ty) + " out, " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_scalar("int", "nrows", 3) + ") {\n  " + be.shared_decl("cplx", "shbuf") + "\n";
}

}  // namespace

std::string emit_rfft(int n, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, int rpb, Dtype io,
                      bool full, bool async_load) {
  if (io != Dtype::F16) io = dt;
  const int m = full ? n : n / 2, nbp = n / 2 + 1, stride = rfft_shared_stride(m);
  const std::string sc = be.scalar(dt), ist = be.scalar(io);
  // The split is tested against the stride, since its padded subsequences must fit the same
  // region. For n = 105 the radix is 7, giving 4 transforms of 15: 60 entries, 64 with padding,
  // well under 105.
  const int split = full ? odd_split_radix(n, stride) : 0;
  std::ostringstream o;
  o << head(be, dt, io, tpf) << shp_def() << sig(be, tpf * rpb, "orvane_rfft", ist, "x", "iot");
  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", sched);
  const std::string tix = be.tid_in_block();
  b.f("int tid = $ % TPF;", tix);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", be.block_x(), rpb, tix);
  // Surplus transforms in the last block reread the last row through brow, which keeps the load in
  // range; batch keeps the true number for the store test.
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tix, stride);
  if (split) {
    // The row's own subsequences share the half-length transforms: no
    // other row is in the region.
    b.f("const $* xb = x + brow * $;", ist, n);
    // The bin index may arrive as a difference such as n - kb. It is only added here, so it needs
    // no parentheses.
    const std::string ob = "out[batch * " + std::to_string(nbp) + " + ";
    emit_odd_split_forward(
        b, "bufA", n, split, tpf, [&](const std::string& i) { return "(" + sc + ")xb[" + i + "]"; },
        [&](const std::string& k, const std::string& re, const std::string& im) {
          b.line("if (batch < nrows) " + store_stmt(be, OutMode::Complex, io, sc, ob + k + "]", re, im));
        });
  } else if (full) {
    // The row alone as the real part of a complex row of its own length:
    // a second row in the imaginary part would reach this one's spectrum
    // through rounding and NaN.
    b.f("const $* xb = x + brow * $;", ist, n);
    b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
      b.f("bufA[SHP($)] = cmk(($)xb[$], ($)0);", j, sc, j, sc);
    });
    b.barrier();
    // The passes return the name of the buffer that holds the result, so later reads go through
    // fin and not bufA.
    const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
    // The return has to come after the passes: threads of a surplus transform share the block's
    // barriers and cannot leave earlier.
    b.line("if (batch >= nrows) return;");
    // (Z[k] + conj Z[m-k]) / 2: Hermitian as a real row's spectrum is.
    b.range("k", "tid", std::to_string(nbp), "TPF", [&](const std::string& k) {
      b.f("cplx Zk = $[SHP($)];", fin, k);
      // Bin 0 is its own mirror; without the test, k = 0 would ask for entry m, one past the
      // spectrum.
      b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, fin, fin, m, k);
      b.f("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", sc, sc, sc);
      b.line(store_stmt(be, OutMode::Complex, io, sc, "out[batch * " + std::to_string(nbp) + " + " + k + "]", "ar",
                        "ai"));
    });
  } else {
    b.f("const $* xb = x + brow * $;", ist, n);
    if (async_load && rfft_async_layout(m, dt, io, rpb)) {
      // 16-byte copies of two complex entries at a time on devices that
      // have them: the caller's rows and every destination are 16-byte
      // aligned on this path (unpadded layout, even region stride).
      b.raw("#if __CUDA_ARCH__ >= 800\n");
      // Turn j copies four floats, samples 4j to 4j + 3, into entries 2j and 2j + 1, so m / 2
      // turns fill the region.
      b.range("j", "tid", std::to_string(m / 2), "TPF", [&](const std::string& j) {
        b.f("{ unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[SHP(2 * $)]);", j);
        b.f("  asm volatile(\"cp.async.cg.shared.global [%0], [%1], 16;\" :: \"r\"(sa), "
            "\"l\"(((const float4*)xb) + $)); }",
            j);
      });
      b.line("asm volatile(\"cp.async.commit_group;\");");
      // Each thread waits for its own copies before the barrier below, which would not by itself
      // wait for them.
      b.line("asm volatile(\"cp.async.wait_group 0;\");");
      b.raw("#else\n");
      b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
        b.f("bufA[SHP($)] = cmk(xb[2 * $], xb[2 * $ + 1]);", j, j, j);
      });
      b.raw("#endif\n");
    } else {
      b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
        b.f("bufA[SHP($)] = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", j, sc, j, sc, j);
      });
    }
    b.barrier();
    const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
    b.line("if (batch >= nrows) return;");
    // F32 kernels chain their twiddle; F64 ones read the table.
    std::optional<RunningTwiddle> wch;
    if (b.lut_stride(n) == 0) wch.emplace(b, n, tpf, false);
    // One turn per bin, m + 1 in all. Each thread computes only its own bin and reads the mirror
    // from shared memory, so mirrored bins are worked out separately.
    b.range("k", "tid", std::to_string(m + 1), "TPF", [&](const std::string& k) {
      b.line("cplx r;");
      // Bin m has no entry in Z and comes from Z[0] alone: for Z[0] = 3 + 1i, bin 0 is 3 + 1 = 4
      // and bin m is 3 - 1 = 2.
      b.if_(k + " == " + std::to_string(m), [&] { b.f("r = cmk($[0].x - $[0].y, ($)0);", fin, fin, sc); });
      b.line("else {");
      b.f("cplx Zk = $[SHP($)];", fin, k);
      b.f("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, fin, fin, m, k);
      b.f("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", sc, sc, sc);
      b.f("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", sc);
      // Divides the anti-Hermitian part by 2i, which swaps dr and di and negates one, leaving the
      // odd samples' spectrum.
      b.f("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", sc, sc, sc);
      if (wch) {
        b.f("$ wr = $.x, wi = $.y;", sc, wch->name(), wch->name());
      } else {
        const Val w = b.twiddle(k, n, false, false);
        b.f("$ wr = $.x, wi = $.y;", sc, w, w);
      }
      b.line("r = cmk(xer + wr * xor_ - wi * xoi, xei + wr * xoi + wi * xor_);");
      b.line("}");
      b.line(store_stmt(be, OutMode::Complex, io, sc, "out[batch * " + std::to_string(m + 1) + " + " + k + "]", "r.x",
                        "r.y"));
      // Placed outside the else branch and at the end of the turn, so that the chained factor
      // advances whenever k does.
      if (wch) wch->step();
    });
  }
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_irfft(int n, const std::vector<int>& sched, Dtype dt, int tpf, const Backend& be, int rpb, Dtype io,
                       bool full) {
  if (io != Dtype::F16) io = dt;
  const int m = full ? n : n / 2, nbp = n / 2 + 1, stride = rfft_shared_stride(m);
  const std::string sc = be.scalar(dt), ost = be.scalar(io);
  std::ostringstream o;
  // Scales by the length of the complex transform. On the pair route 1 / m is 2 / n, and the 0.5
  // factors of the merge make up the difference.
  o << head(be, dt, io, tpf) << "#define INVSC ((" << sc << ")(1.0 / " << m << "))\n"
    << shp_def() << sig(be, tpf * rpb, "orvane_irfft", "iot", "X", ost);
  Builder b(dt, be);
  register_f64_luts(b, dt, n, "tw", sched);
  const std::string tix = be.tid_in_block();
  b.f("int tid = $ % TPF;", tix);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", be.block_x(), rpb, tix);
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tix, stride);
  b.f("const iot* Xb = X + brow * $;", nbp);
  const int split = full ? odd_split_radix(n, stride) : 0;
  if (split) {
    // The row's own subsequences share the half-length transforms; bin 0's
    // imaginary part is dropped (a real row has none).
    emit_odd_split_inverse(
        b, "bufA", n, split, tpf,
        [&](const std::string& k, const std::string& dst) {
          // This callback runs several times within one butterfly, so each call needs a fresh name
          // for its temporary.
          const std::string ta = b.fresh("ta");
          b.f("iot $ = Xb[$];", ta, k);
          b.f("cplx $ = cmk(($)$.x, ($) == 0 ? ($)0 : ($)$.y);", dst, sc, ta, k, sc, sc, ta);
        },
        [&](const std::string& i, const std::string& v) {
          // The split returns n times the row, and m equals n on this route, so INVSC is the right
          // scale.
          b.f("if (batch < nrows) out[batch * $ + $] = ($)($ * INVSC);", n, i, ost, v);
        });
  } else if (full) {
    // conj X[j] of the row's own spectrum over all m frequencies
    // (X[m-j] = conj X[j]); bin 0's imaginary part is dropped.
    b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
      b.line("cplx u;");
      b.f("if ($ <= $) {", j, m / 2);
      b.f("iot ta = Xb[$];", j);
      b.f("u = cmk(($)ta.x, $ == 0 ? ($)0 : -($)ta.y);", sc, j, sc, sc);
      b.line("} else {");
      b.f("iot ta = Xb[$ - $];", m, j);
      b.f("u = cmk(($)ta.x, ($)ta.y);", sc, sc);
      b.line("}");
      b.f("bufA[SHP($)] = u;", j);
    });
    b.barrier();
    const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
    b.line("if (batch >= nrows) return;");
    b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
      b.f("cplx r = $[SHP($)];", fin, j);
      // The result is conjugated, but a real row has only the real part to keep, so no sign has to
      // be undone.
      b.f("out[batch * $ + $] = ($)(r.x * INVSC);", n, j, ost);
    });
  } else {
    std::optional<RunningTwiddle> wch;
    if (b.lut_stride(n) == 0) wch.emplace(b, n, tpf, true);
    // k stops at m - 1, yet X[m - k] still reaches bin m at k = 0, so all m + 1 bins are used.
    b.range("k", "tid", std::to_string(m), "TPF", [&](const std::string& k) {
      b.f("iot Xks = Xb[$]; cplx Xk = cmk(($)Xks.x, ($)Xks.y);", k, sc, sc);
      b.f("iot Xms = Xb[$ - $]; cplx Xmk = cmk(($)Xms.x, ($)Xms.y);", m, k, sc, sc);
      // Bins 0 and m are real for a real row; an imaginary part left in either would leak into the
      // samples.
      b.f("if ($ == 0) { Xk.y = ($)0; Xmk.y = ($)0; }", k, sc, sc);
      b.f("$ er = ($)0.5 * (Xk.x + Xmk.x), ei = ($)0.5 * (Xk.y - Xmk.y);", sc, sc, sc);
      b.f("$ dr = ($)0.5 * (Xk.x - Xmk.x), di = ($)0.5 * (Xk.y + Xmk.y);", sc, sc, sc);
      if (wch) {
        b.f("$ twr = $.x, twi = $.y;", sc, wch->name(), wch->name());
      } else {
        const Val v = b.twiddle(k, n, false, true);
        b.f("$ twr = $.x, twi = $.y;", sc, v, v);
      }
      // Multiplies the difference by the conjugate twiddle and by i in one step, giving i times
      // the odd samples' spectrum.
      b.f("$ tr = -(twr * di + twi * dr), ti = twr * dr - twi * di;", sc);
      // Stored as a conjugate so that the forward passes below return m conj(z).
      b.f("bufA[SHP($)] = cmk(er + tr, -(ei + ti));", k);
      if (wch) wch->step();
    });
    b.barrier();
    const std::string fin = emit_stockham_passes(b, "bufA", m, sched, tpf, false);
    b.line("if (batch >= nrows) return;");
    b.range("j", "tid", std::to_string(m), "TPF", [&](const std::string& j) {
      b.f("cplx r = $[SHP($)];", fin, j);
      b.f("out[batch * $ + 2 * $] = ($)(r.x * INVSC);", n, j, ost);
      // The minus sign undoes that conjugation for the odd samples, which sit in the imaginary
      // parts.
      b.f("out[batch * $ + 2 * $ + 1] = ($)(-r.y * INVSC);", n, j, ost);
    });
  }
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
