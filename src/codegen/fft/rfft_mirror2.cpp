#include "codegen/fft/rfft_mirror2.h"

#include <sstream>

#include "codegen/builder.h"
#include "codegen/fft/stockham.h"
#include "codegen/preamble.h"
#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::string emit_rfft_mirror2(int M, int m1, int m2, int T, int tpf, Dtype dt, const Backend& be, Dtype io) {
  if (io != Dtype::F16) io = dt;
  const int N = 2 * M;
  const std::vector<int> sched = factorize(m1);
  const std::string sc = be.scalar(dt);
  const std::string ocplx = io == dt ? "cplx" : be.vec2(io);
  std::ostringstream h;
  h << be.headers(io == Dtype::F16 ? Dtype::F16 : dt) << emit_cplx_helpers(be, dt) << "#define TPF " << tpf
    << "\n#ifndef RSP\n#define RSP(i) ((i) + ((i) >> 4))\n#endif\n";
  h << be.kernel_prefix() << be.launch_bounds(tpf) << " orvane_rfft2(" << be.in_ptr("cplx") << " x, "
    << be.out_ptr(ocplx) << " out, " << be.arg_ptr(true, "cplx", "tw", 2) << ", "
    << be.arg_scalar("int", "nrows", 3) << be.kernel_extra_params("cplx", "shbuf") << ") {\n"
    << "  " << be.shared_body("cplx", "shbuf") << "\n";

  Builder b(dt, be);
  register_f64_luts(b, dt, N, "tw", sched);
  b.f("int tid = $;", be.tid_in_block());
  b.f("int u0 = $ * $;", be.block_x(), T);
  b.f("I64 row = $;", be.block_y());
  b.line("TG cplx* scb = shbuf;");
  b.f("const DEV cplx* xb = x + row * $;", M);
  b.f("DEV $* ob = out + row * $;", ocplx, M + 1);
  // Local columns r < T are u0 + r, the others their mirrors m2 - c (mod m2).
  b.range("i", "tid", std::to_string(2 * T * m1), "TPF", [&](const std::string& i) {
    b.f("int r = $ % $; int p = $ / $;", i, 2 * T, i, 2 * T);
    b.f("int c = r < $ ? u0 + r : ($ - (u0 + r - $)) % $;", T, m2, T, m2);
    b.f("scb[RSP($)] = xb[(I64)p * $ + c];", i, m2);
  });
  b.barrier();
  emit_batched_stockham(b, "scb", 2 * T, m1, tpf);
  b.range("i", "tid", std::to_string(T * m1), "TPF", [&](const std::string& i) {
    b.f("int k1 = $ / $; int t = $ % $;", i, T, i, T);
    b.line("int c = u0 + t;");
    b.f("int kp = c == 0 ? ($ - k1) % $ : $ - 1 - k1;", m1, m1, m1);
    b.f("cplx zk = scb[RSP(k1 * $ + t)];", 2 * T);
    b.f("cplx zn = scb[RSP(kp * $ + $ + t)];", 2 * T, T);
    b.f("$ er = ($)0.5 * (zk.x + zn.x), ei = ($)0.5 * (zk.y - zn.y);", sc, sc, sc);
    b.f("$ or_ = ($)0.5 * (zk.x - zn.x), oi = ($)0.5 * (zk.y + zn.y);", sc, sc, sc);
    b.f("int k = k1 * $ + c;", m2);
    const Val w = b.twiddle("k", N, false, false);
    b.f("$ tr = $.x * or_ - $.y * oi;", sc, w, w);
    b.f("$ ti = $.x * oi + $.y * or_;", sc, w, w);
    // One writer per bin: X[k] from the columns up to the middle one, X[M-k]
    // from the columns strictly between 0 and the middle (their mirrors lie
    // above it) and, for column 0, only from k1 = 0 (the Nyquist bin); the
    // other mirrors of column 0 are column-0 bins that their own thread
    // stores. Stores then never race and results are reproducible.
    b.f("if (c <= $) ob[k] = $;", m2 / 2, be.pack_complex(io, "er + ti", "ei - tr"));
    b.f("if ((c > 0 && c < $) || (c == 0 && k1 == 0)) {", m2 / 2);
    b.f("int km = $ - k;", M);
    const Val w2 = b.twiddle("km", N, false, false);
    b.f("$ t2r = $.x * or_ + $.y * oi;", sc, w2, w2);
    b.f("$ t2i = $.y * or_ - $.x * oi;", sc, w2, w2);
    b.f("ob[km] = $;", be.pack_complex(io, "er - t2i", "t2r - ei"));
    b.line("}");
  });
  return h.str() + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
