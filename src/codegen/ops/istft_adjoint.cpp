/*
 * Builds the two kernels that take a gradient back through the inverse STFT, in the reverse order
 * of the forward pair. The first undoes cropping and normalization: it places the output gradient
 * on the padded time axis and divides by the envelope. The second reads that row frame by frame,
 * applies the window and the inverse transform's scale, and runs a forward FFT to get a gradient
 * per stored bin. The row g links them and must be complete before the second starts.
 */
#include "codegen/ops/istft_adjoint.h"

#include <sstream>
#include <vector>

#include "codegen/builder.h"
#include "codegen/fft/stockham.h"
#include "codegen/ops/stft_adjoint.h"
#include "codegen/preamble.h"
#include "codegen/prologue.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::string emit_istft_adjoint_pre(const Spec& s, const Backend& be) {
  const std::string sc = be.scalar(s.dtype);
  std::string src = be.headers(s.dtype) + emit_dialect_defs(be);
  src += be.kernel_prefix() + " istft_adjoint_pre(" + be.arg_ptr(true, sc, "gy", 0) + ", " +
         be.arg_ptr(false, sc, "g", 1) + ", " + be.arg_ptr(true, sc, "win", 2) + ", " + be.arg_scalar("int", "L", 3) +
         ", " + be.arg_scalar("int", "pad", 4) + ", " + be.arg_scalar("int", "NF", 5) + ", " +
         be.arg_scalar("I64", "out_len", 6) + be.kernel_builtins() + ") {\n";
  Builder b(s.dtype, be);
  b.f("I64 p = (I64)$ * $ + $;", be.block_x(), be.block_dim(), be.tid_in_block());
  b.f("int batch = $;", be.block_y());
  b.line("if (p >= out_len) return;");
  b.line("I64 i = p - pad;");
  // Samples cropped from the output have no influence on it, so their gradient is zero. They must
  // still be written, because frames read them. With pad = 200 and L = 1000, p = 250 takes gy[50],
  // while p = 100 and p = 1200 store 0.
  b.f("if (i < 0 || i >= L) { g[(I64)batch*out_len + p] = ($)0; return; }", sc);
  emit_t0t1(b, s);
  b.f("$ env=($)0;", sc, sc);
  emit_env_sum(b, s, [] {});
  b.f("$ gv = gy[(I64)batch*L + i];", sc);
  // The threshold equals the one in the forward normalization, so samples forced to zero there get
  // no gradient here.
  b.f("g[(I64)batch*out_len + p] = (env > ($)1e-8) ? gv/env : ($)0;", sc, sc);
  return src + b.str() + "}\n";
}

std::string emit_istft_adjoint(const Spec& s, const Backend& be) {
  // Uses a full n-point transform for even lengths too, unlike the forward kernel, so the input is
  // simply real with no packing.
  const int n = s.n_fft, tpf = adjoint_tpf(n);
  const std::vector<int> sched = factorize(n);
  const std::string sc = be.scalar(s.dtype);
  std::ostringstream o;
  o << be.headers(s.dtype) << emit_cplx_helpers(be, s.dtype);
  o << "#define NB " << n / 2 + 1 << "\n#define TPF " << tpf << "\n#define HOP " << s.hop << "\n" << shp_def();
  o << be.kernel_prefix() << be.launch_bounds(tpf) << " istft_adjoint(" << be.arg_ptr(true, sc, "g", 0) << ", "
    << be.arg_ptr(false, "cplx", "gZ", 1) << ", " << be.arg_ptr(true, sc, "win", 2) << ", "
    << be.arg_ptr(true, "cplx", "twg", 3) << ", " << be.arg_scalar("int", "NF", 4) << ", "
    << be.arg_scalar("I64", "out_len", 5) << be.kernel_extra_params("cplx", "sh_all") << ") {\n";
  o << "  " << be.shared_body("cplx", "sh_all") << "\n";
  Builder b(s.dtype, be);
  register_f64_luts(b, s.dtype, 2 * n, "twg", sched);
  emit_frame_ids(b);
  b.line("TG cplx* bufA = sh_all;");
  b.line("I64 ib = (I64)batch*out_len + (I64)frame*HOP;");
  b.range("j", "tid", std::to_string(n), "TPF", [&](const std::string& j) {
    b.f("bufA[SHP($)] = cmk(g[ib + $] * $ * ($)$, ($)0);", j, j, window_expr(s, be, sc, j), sc,
        Builder::fmt(1.0 / n), sc);
  });
  b.barrier();
  const std::string fin = emit_stockham_passes(b, "bufA", n, sched, tpf, false);
  b.line("I64 ob = ((I64)batch*NF + frame) * NB;");
  b.range("k", "tid", "NB", "TPF", [&](const std::string& k) {
    b.f("cplx c = $[SHP($)];", fin, k);
    // For n = 8 the NB = 5 bins have edges 0 and 4; for n = 5 there is no Nyquist bin, so bin 2 of
    // the NB = 3 is an ordinary one.
    if (n % 2 == 0)
      b.f("int edge = ($ == 0) || ($ == NB-1);", k, k);
    else
      b.f("int edge = ($ == 0);", k);
    // An inner bin also stands for its mirror image in the full spectrum, so it affects each
    // sample twice. Edge bins occur once, and their imaginary parts are ignored by the forward
    // kernel, hence the zero.
    b.f("gZ[ob + $] = edge ? cmk(c.x, ($)0) : cmk(($)2*c.x, ($)2*c.y);", k, sc, sc, sc);
  });
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
