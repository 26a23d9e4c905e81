/*
 * Writes the source text of one of the two kernels that split a length N = n1 * n2 FFT into short
 * column FFTs. Each block takes T neighbouring columns of one row, copies them to shared memory,
 * passes a barrier, transforms the columns there and stores them. Stage 1 must run first: its
 * twiddled, transposed output is the input that stage 2 reads. An inverse conjugates the input of
 * stage 1 and the output of stage 2, where it also scales by 1/N, so the column FFTs in between
 * are the same for both directions.
 */
#include "codegen/fft/four_step.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/stockham.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::string emit_fft_factor(int N, int n1, int n2, bool stage2, int T, int tpf, Dtype dt, const Backend& be,
                            bool inverse, Dtype io, bool aligned) {
  if (io != Dtype::F16) io = dt;
  // L is the column length and F the number of columns, which is also the step between entries of
  // a column in x. With n1 = 4 and n2 = 8, stage 1 stores bin 3 of column 1 at 1 * 8 + 3 = 11, and
  // stage 2 (F = 8) loads index 11 as row 1, column 3.
  const int L = stage2 ? n1 : n2;
  const int F = stage2 ? n2 : n1;
  const std::vector<int> sched = factorize(L);
  const std::string sc = be.scalar(dt);
  const std::string io_t = io != dt ? be.vec2(io) : "cplx";
  // The buffer between the stages holds compute-type complex values; only the outer ends may be
  // half precision.
  const std::string ity = stage2 ? "cplx" : io_t;
  const std::string oty = stage2 ? io_t : "cplx";
  std::ostringstream h;
  h << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "#define TPF " << tpf
    << "\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n";
  if (stage2 && inverse) h << "#define INVSC ((" << sc << ")(1.0 / " << N << "))\n";
  h << be.kernel_prefix() << be.launch_bounds(tpf) << " orvane_fft(" << be.in_ptr(ity) << " x, "
    << be.out_ptr(oty) << " out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", "
    << be.arg_scalar("int", "nrows", 3) << be.kernel_extra_params("cplx", "shbuf") << ") {\n"
    << "  " << be.shared_body("cplx", "shbuf") << "\n";
  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", sched);
  b.f("int tid = $;", be.tid_in_block());
  // Nothing checks t0 + T against F, so the launch grid must keep every tile inside the row.
  b.f("int t0 = $ * $;", be.block_x(), T);
  b.f("I64 row = $;", be.block_y());
  b.line("TG cplx* scb = shbuf;");
  b.f("const DEV $* xb = x + row * $;", ity, N);
  b.f("DEV $* ob = out + row * $;", oty, N);
  // A float4 carries two neighbouring float complex values, so every row, line and tile start must
  // fall on an even index; an odd factor falls back to single elements.
  const bool vec = aligned && be.vector_loads() && io == dt && dt == Dtype::F32 && T >= 2 && L % 2 == 0 &&
                   T % 2 == 0 && F % 2 == 0 && N % 2 == 0;
  const int Th = T / 2;
  const bool conj_in = !stage2 && inverse;
  const std::string neg = conj_in ? "-" : "";
  if (vec) {
    b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      b.f("float4 q = ((const float4*)(xb + (I64)($ / $) * $ + t0))[$ % $];", i, Th, F, i, Th);
      b.f("int sb = ($ / $) * $ + 2 * ($ % $);", i, Th, T, i, Th);
      b.f("scb[RSP(sb)] = cmk(q.x, $q.y);", neg);
      b.f("scb[RSP(sb + 1)] = cmk(q.z, $q.w);", neg);
    });
  } else {
    b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.f("$ g = xb[(I64)($ / $) * $ + t0 + ($ % $)];", ity, i, T, F, i, T);
      if (conj_in)
        b.f("scb[RSP($)] = cmk(($)g.x, -($)g.y);", i, sc, sc);
      else
        b.f("scb[RSP($)] = cmk(($)g.x, ($)g.y);", i, sc, sc);
    });
  }
  b.barrier();
  // Entry k of column t sits at k * T + t, and the stores below read the result from scb in that
  // same layout.
  emit_batched_stockham(b, "scb", T, L, tpf);
  if (!stage2 && vec) {
    // The transposed output puts bins k2 and k2 + 1 of one column side by side, so pairs run along
    // k2 here, not along t.
    b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      b.f("int k2 = 2 * ($ % $); int t = $ / $;", i, L / 2, i, L / 2);
      b.f("cplx va = scb[RSP(k2 * $ + t)];", T);
      b.f("cplx vb = scb[RSP((k2 + 1) * $ + t)];", T);
      const Val w0 = b.twiddle("((t0 + t) * k2)", N, false, false);
      const Val w1 = b.twiddle("((t0 + t) * (k2 + 1))", N, false, false);
      const Val p0 = b.cmul({"va", Val::Kind::Complex}, w0);
      const Val p1 = b.cmul({"vb", Val::Kind::Complex}, w1);
      b.f("float4 q; q.x = $.x; q.y = $.y; q.z = $.x; q.w = $.y;", p0, p0, p1, p1);
      b.f("((float4*)(ob + (I64)(t0 + t) * $))[k2 / 2] = q;", L);
    });
  } else if (!stage2) {
    b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.f("int k2 = $ % $; int t = $ / $;", i, L, i, L);
      b.f("cplx v = scb[RSP(k2 * $ + t)];", T);
      // The exponent is at most (n1 - 1) * (n2 - 1), below N, so it needs no reduction.
      const Val w = b.twiddle("((t0 + t) * k2)", N, false, false);
      const Val p = b.call2("cmul", {"v", Val::Kind::Complex}, w);
      b.f("ob[(I64)(t0 + t) * $ + k2] = $;", L, p);
    });
  } else if (vec) {
    const std::string ns = inverse ? "-" : "", ss = inverse ? " * INVSC" : "";
    b.range("i", "tid", std::to_string(T * L / 2), "TPF", [&](const std::string& i) {
      b.f("int k1 = $ / $; int u2 = $ % $;", i, Th, i, Th);
      b.f("cplx va = scb[RSP(k1 * $ + 2 * u2)];", T);
      b.f("cplx vb = scb[RSP(k1 * $ + 2 * u2 + 1)];", T);
      b.f("float4 q; q.x = va.x$; q.y = $va.y$; q.z = vb.x$; q.w = $vb.y$;", ss, ns, ss, ss, ns, ss);
      b.f("((float4*)(ob + (I64)k1 * $ + t0))[u2] = q;", F);
    });
  } else {
    b.range("i", "tid", std::to_string(T * L), "TPF", [&](const std::string& i) {
      b.f("int k1 = $ / $; int t = $ % $;", i, T, i, T);
      b.f("cplx v = scb[RSP(k1 * $ + t)];", T);
      const std::string st = inverse ? be.pack_complex(io, "v.x * INVSC", "-v.y * INVSC")
                                     : be.pack_complex(io, "v.x", "v.y");
      b.f("ob[(I64)k1 * $ + t0 + t] = $;", F, st);
    });
  }
  return h.str() + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
