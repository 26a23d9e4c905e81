/*
 * Writes the text of two element-wise kernels that tie a complex FFT of M = N/2 points to a real
 * transform of N points. In both, a thread handles one element k, taken from the block's x
 * position and its own index, while y picks the row. Elements k and M - k give the spectra of the
 * even and the odd samples, which a twiddle of denominator N joins or separates. The split follows
 * the forward complex FFT and the pack precedes the inverse one. There is no barrier and each
 * thread reads a mirror element, so input and output must not overlap.
 */
#include "codegen/fft/rfft_split.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/epilogue.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string signature(const Backend& be, int tpf, const char* name, const std::string& in_ty, const char* in,
                      const std::string& out_ty, const char* out) {
  // Leaves the kernel's brace open; the emitters append the closing one after the builder's text.
  return be.kernel_prefix() + be.launch_bounds(tpf) + " " + name + "(" + be.in_ptr(in_ty) + " " + in + ", " +
         be.out_ptr(out_ty) + " " + out + ", " + be.arg_ptr(true, "cplx", "tw", 2) + ", " +
         be.arg_scalar("int", "nrows", 3) + be.kernel_builtins() + ") {\n";
}

}  // namespace

std::string emit_rfft_split(int N, int tpf, Dtype dt, const Backend& be, OutMode mode, Dtype out_dtype,
                            double eps) {
  const int M = N / 2;
  const std::string sc = be.scalar(dt);
  const std::string out_ty = mode == OutMode::Complex ? be.vec2(out_dtype) : be.scalar(out_dtype);
  std::ostringstream o;
  // Half-precision output needs the F16 headers even when the arithmetic runs in dt.
  o << be.headers(out_dtype == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << "#define TPF " << tpf << "\n";
  if (mode == OutMode::DB) o << emit_eps_define(eps);
  o << signature(be, tpf, "orvane_rsplit", "cplx", "z", out_ty, "out");

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  // There are M + 1 bins, so k = M must pass. With N = 8 and TPF = 4, two blocks cover k = 0..7
  // and threads 5..7 leave here.
  b.f("if (k > $) return;", M);
  b.f("I64 row = $;", be.block_y());
  b.f("const DEV cplx* zb = z + row * $;", M);
  b.f("DEV $* ob = out + row * $;", out_ty, M + 1);
  // Z[k] and its mirror Z[M - k]; both are Z[0] for k = 0 and for k = M.
  b.f("cplx zk = zb[k < $ ? k : 0];", M);
  // For M = 4, k = 1 pairs with 3, while k = 0 and k = 4 both pair with 0, so index M is never
  // read.
  b.f("cplx zn = zb[k == 0 ? 0 : $ - (k < $ ? k : $)];", M, M, M);
  b.f("$ er = ($)0.5 * (zk.x + zn.x), ei = ($)0.5 * (zk.y - zn.y);", sc, sc, sc);
  // or_ + i oi is i times the odd-sample spectrum. Dividing the rotated term by i swaps its parts,
  // hence er + ti and ei - tr in the store. For Z[0] = (3, 1), bin 0 is 3 + 1 = 4 and bin M is 3 -
  // 1 = 2.
  b.f("$ or_ = ($)0.5 * (zk.x - zn.x), oi = ($)0.5 * (zk.y + zn.y);", sc, sc, sc);
  const Val w = b.twiddle("k", N, false, false);
  b.f("$ tr = $.x * or_ - $.y * oi;", sc, w, w);
  b.f("$ ti = $.x * oi + $.y * or_;", sc, w, w);
  b.line(store_stmt(be, mode, out_dtype, sc, "ob[k]", "er + ti", "ei - tr"));
  o << b.str() << "}\n";
  return o.str();
}

std::string emit_irfft_pack(int N, int tpf, Dtype dt, const Backend& be, Dtype io) {
  const int M = N / 2;
  const std::string sc = be.scalar(dt), cs = "(" + sc + ")";
  const bool half = io == Dtype::F16 && dt != Dtype::F16;
  const std::string icplx = half ? be.vec2(Dtype::F16) : "cplx";
  std::ostringstream o;
  o << be.headers(half ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt);
  o << "#define TPF " << tpf << "\n";
  o << signature(be, tpf, "orvane_rpack", icplx, "x", "cplx", "z");

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", {});
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k >= $) return;", M);
  b.f("I64 row = $;", be.block_y());
  b.f("const DEV $* xb = x + row * $;", icplx, M + 1);
  b.f("DEV cplx* zb = z + row * $;", M);
  // X[k] and X[M - k]; for k = 0 the mirror is the Nyquist bin. A real
  // signal has no imaginary part at DC and Nyquist: whatever the caller left
  // there is dropped, so every inverse route gives the same samples.
  b.f("cplx xk; { $ v = xb[k]; xk = cmk($v.x, k == 0 ? $0 : $v.y); }", icplx, cs, cs, cs);
  b.f("cplx xn; { $ v = xb[$ - k]; xn = cmk($v.x, k == 0 ? $0 : $v.y); }", icplx, M, cs, cs, cs);
  b.f("$ er = ($)0.5 * (xk.x + xn.x), ei = ($)0.5 * (xk.y - xn.y);", sc, sc, sc);
  b.f("$ or_ = ($)0.5 * (xk.x - xn.x), oi = ($)0.5 * (xk.y + xn.y);", sc, sc, sc);
  // The inverse twiddle undoes the rotation of the split, leaving the odd-sample spectrum itself
  // in tr + i ti.
  const Val v = b.twiddle("k", N, false, true);
  b.f("$ tr = $.x * or_ - $.y * oi;", sc, v, v);
  b.f("$ ti = $.x * oi + $.y * or_;", sc, v, v);
  // This is even + i odd, so the inverse FFT returns even samples as real and odd samples as
  // imaginary parts. With X[0] = 6 and X[M] = 2, element 0 is (4, 2).
  b.line("zb[k] = cmk(er - ti, ei + tr);");
  o << b.str() << "}\n";
  return o.str();
}

}  // namespace codegen
}  // namespace orvane
