/*
 * Generates kernels that turn a length-N DFT into a circular convolution of length M: multiply the
 * row by a chirp, pad with zeros, transform, multiply by the filter spectrum, transform back,
 * multiply by the chirp again and scale. One kernel does all of this in shared memory. The other
 * three do only the element-wise products and rely on length-M transforms of the work rows between
 * them, in the order pre, forward, filter, inverse, post. No generator takes a direction, so the
 * contents of the chirp and filter buffers decide it. M must be at least 2N-1, or the convolution
 * wraps onto wanted values.
 */
#include "codegen/fft/bluestein.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/stockham.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

// The multiply is split among threads by element, not by who stored the element last, so it needs
// a barrier on both sides: one to see the finished first transform, one before the second
// transform reads products of other threads.
void emit_bluestein_convolve(Builder& b, int M, const std::vector<int>& schedM, int tpf) {
  emit_stockham_passes(b, "bufA", M, schedM, tpf, false);
  b.barrier();
  b.range("u", "tid", std::to_string(M), "TPF", [&](const std::string& u) {
    b.f("cplx p = cmul(bufA[SHP($)], filt[$]); bufA[SHP($)] = cmk(p.x, -p.y);", u, u, u);
  });
  b.barrier();
  emit_stockham_passes(b, "bufA", M, schedM, tpf, false);
}

std::string emit_fft_bluestein(int N, int M, const std::vector<int>& schedM, Dtype dt, int tpf,
                               const Backend& be, int rpb) {
  const std::string sc = be.scalar(dt);
  const int psh = bluestein_pad_shift(dt);
  // The largest padded index is (M-1) + ((M-1) >> psh), which stays below pn. Each row's stride
  // adds the scratch space the passes for M may need, so rows sharing a block never overlap.
  const int pn = M + (M >> psh) + 1;
  const int stride = pn + rader_scratch(M);
  std::ostringstream h;
  h << be.headers(dt) << emit_cplx_helpers(be, dt) << "typedef cplx iot;\n"
    << "#define TPF " << tpf << "\n"
    << "#define SHP(i) ((i)+((i)>>" << psh << "))\n"
    // The inverse length-M transform runs as a forward transform of the
    // conjugate; its 1/M is applied at the store.
    << "#define INVM ((" << sc << ")(" << Builder::fmt(1.0 / M) << "))\n"
    << be.kernel_prefix() << " __launch_bounds__(" << tpf * rpb << ") orvane_fft(" << be.in_ptr("iot")
    << " x, " << be.out_ptr("iot") << " out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", "
    << be.arg_ptr(true, "cplx", "bch", 3) << ", " << be.arg_ptr(true, "cplx", "filt", 4) << ", "
    << be.arg_scalar(sc, "scale", 5) << ", " << be.arg_scalar("int", "nrows", 6) << ") {\n"
    << "  " << be.shared_decl("cplx", "shbuf") << "\n";
  Builder b(dt, be);
  register_f64_luts(b, dt, M, "tw", schedM);
  const std::string tix = be.tid_in_block();
  b.f("int tid = $ % TPF;", tix);
  b.f("long long batch = (long long)$ * $ + $ / TPF;", be.block_x(), rpb, tix);
  // Slots past the last row recompute that row, which keeps their reads in bounds and their
  // threads in step through the barriers; they leave just before the store. With 4 rows per block
  // and nrows = 6, slot 3 of block 1 has batch 7 and reads row 5. nrows must be at least 1.
  b.line("long long brow = batch < nrows - 1 ? batch : nrows - 1;");
  b.f("cplx* bufA = shbuf + ($ / TPF) * $;", tix, stride);
  b.f("const iot* xb = x + brow * $;", N);
  b.range("i", "tid", std::to_string(M), "TPF", [&](const std::string& i) {
    b.f("cplx zz = cmk(($)0, ($)0);", sc, sc);
    b.if_(i + " < " + std::to_string(N), [&] {
      b.f("iot v = xb[$]; zz = cmul(cmk(($)v.x, ($)v.y), bch[$]);", i, sc, sc, i);
    });
    b.f("bufA[SHP($)] = zz;", i);
  });
  b.barrier();
  emit_bluestein_convolve(b, M, schedM, tpf);
  b.line("if (batch >= nrows) return;");
  b.range("k", "tid", std::to_string(N), "TPF", [&](const std::string& k) {
    // Negating z.y undoes the conjugation left by the convolution, and this has to happen before
    // the chirp product, which is not itself conjugated.
    b.f("cplx z = bufA[SHP($)]; cplx r = cmul(cmk(z.x * INVM, -z.y * INVM), bch[$]);", k, k);
    b.line(store_stmt(be, OutMode::Complex, dt, sc, "out[batch * " + std::to_string(N) + " + " + k + "]",
                      "r.x * scale", "r.y * scale"));
  });
  return h.str() + b.str() + "}\n";
}

std::string bluestein_half_cplx(Dtype dt) { return dt == Dtype::F16 ? "cplx" : "__half2"; }

void emit_bluestein_eltwise_head(std::ostringstream& h, Builder& b, const Backend& be, Dtype hdr, Dtype dt,
                                 const char* name, const std::string& params, const std::string& bound) {
  h << be.headers(hdr) << emit_cplx_helpers(be, dt) << be.kernel_prefix() << " " << name << "(" << params
    << ") {\n";
  // The factor 256 fixes the launch shape: blocks of 256 threads along grid x, one row per grid y.
  // For a bound of 600, block 2 starts at element 512 and its threads from 88 on leave at once,
  // which is harmless as these kernels have no barrier.
  b.f("long long i = (long long)$ * 256 + $;", be.block_x(), be.tid_in_block());
  b.f("if (i >= $) return;", bound);
  b.f("long long row = $;", be.block_y());
}

std::string emit_bluestein_gpre(int N, int M, Dtype dt, int kind, const Backend& be, Dtype io) {
  const bool half = io == Dtype::F16;
  const std::string sc = be.scalar(dt), cs = "(" + sc + ")";
  const std::string in_t = kind == 1 ? (half ? "__half" : sc) : (half ? bluestein_half_cplx(dt) : "cplx");
  // A Hermitian input row holds only N/2 + 1 values, so rows are that far apart; the work rows are
  // always M apart.
  const int in_row = kind == 2 ? N / 2 + 1 : N;
  std::ostringstream h;
  Builder b(dt, be);
  emit_bluestein_eltwise_head(h, b, be, half ? Dtype::F16 : dt, dt, "orvane_bgpre",
               be.in_ptr(in_t) + " x, " + be.out_ptr("cplx") + " out, " + be.arg_ptr(true, "cplx", "bch", 2),
               std::to_string(M));
  b.f("const $* xb = x + row * $;", in_t, in_row);
  b.f("cplx zz = cmk(($)0, ($)0);", sc, sc);
  b.if_("i < " + std::to_string(N), [&] {
    if (kind == 0) {
      b.f("$ v = xb[i]; zz = cmul(cmk($v.x, $v.y), bch[i]);", in_t, cs, cs);
    } else if (kind == 1) {
      b.f("zz = cmul(cmk(($)xb[i], ($)0), bch[i]);", sc, sc);
    } else {
      b.line("cplx xi;");
      // The upper half is rebuilt as the conjugate of its mirror bin. For N = 8 the row holds bins
      // 0 to 4, and i = 5 reads bin 3 with its imaginary part negated.
      b.f("if (i <= $) { $ v = xb[i]; xi = cmk($v.x, $v.y); } else { $ c = xb[$ - i]; xi = cmk($c.x, -$c.y); }",
          N / 2, in_t, cs, cs, in_t, N, cs, cs);
      b.line("zz = cmul(xi, bch[i]);");
    }
  });
  b.f("out[row * $ + i] = zz;", M);
  return h.str() + b.str() + "}\n";
}

std::string emit_bluestein_gmul(int M, Dtype dt, const Backend& be) {
  std::ostringstream h;
  Builder b(dt, be);
  emit_bluestein_eltwise_head(h, b, be, dt, dt, "orvane_bgmul",
               be.in_ptr("cplx") + " filt, " + be.out_ptr("cplx") + " z", std::to_string(M));
  // Unlike the shared-memory path, nothing here conjugates, so the transform that follows must be
  // a true inverse.
  b.f("z[row * $ + i] = cmul(z[row * $ + i], filt[i]);", M, M);
  return h.str() + b.str() + "}\n";
}

std::string emit_bluestein_gpost(int N, int M, Dtype dt, int kind, const Backend& be, Dtype io) {
  const bool half = io == Dtype::F16;
  const Dtype eff = half ? Dtype::F16 : dt;
  const std::string sc = be.scalar(dt);
  const std::string out_t = kind == 2 ? (half ? "__half" : sc) : (half ? bluestein_half_cplx(dt) : "cplx");
  // count is both the thread bound and the output row stride: for N = 8, kind 1 writes 5 bins per
  // row and the other kinds 8. No 1/M is applied here, so scale has to carry any factor the
  // transforms leave out.
  const int count = kind == 1 ? N / 2 + 1 : N;
  std::ostringstream h;
  Builder b(dt, be);
  emit_bluestein_eltwise_head(h, b, be, half ? Dtype::F16 : dt, dt, "orvane_bgpost",
               be.in_ptr("cplx") + " z, " + be.out_ptr(out_t) + " out, " + be.arg_ptr(true, "cplx", "bch", 2) +
                   ", " + be.arg_scalar(sc, "scale", 3),
               std::to_string(count));
  b.f("cplx r = cmul(z[row * $ + i], bch[i]);", M);
  if (kind == 2)
    b.f("out[row * $ + i] = $;", count, be.pack_real(eff, "r.x * scale"));
  else
    b.f("out[row * $ + i] = $;", count, be.pack_complex(eff, "r.x * scale", "r.y * scale"));
  return h.str() + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
