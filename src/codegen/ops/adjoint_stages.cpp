/*
 * Builds the source text of the kernels that surround the transforms in the STFT and inverse-STFT
 * gradients. Each emitter writes its body into a Builder, starting with row_ids, which turns block
 * and thread numbers into an element and a row, and then joins it to the prologue from head. A row
 * is one frame of one batch item, numbered batch * NF + frame. No body uses a barrier or shared
 * memory, so a thread past the end of its row may simply return.
 */
#include "codegen/ops/adjoint_stages.h"

#include "codegen/builder.h"
#include "codegen/ops/stft_adjoint.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

// cplx picks the complex helpers in place of the plain dialect definitions, so it must be true for
// a body that names cplx or cmk. The text ends inside the open kernel body, and each caller
// appends the closing brace. extra_defs lands before the kernel, where a macro such as EPS has to
// be.
std::string head(const Backend& be, Dtype dt, int tpf, bool cplx, const std::string& extra_defs,
                 const std::string& name, const std::string& params) {
  return be.headers(dt) + (cplx ? emit_cplx_helpers(be, dt) : emit_dialect_defs(be)) + "#define TPF " +
         std::to_string(tpf) + "\n" + extra_defs + be.kernel_prefix() + be.launch_bounds(tpf) + " " + name + "(" +
         params + be.kernel_builtins() + ") {\n";
}

// "int <iv> = blockIdx.x * TPF + tid; if (<iv> >= bound) return;" and the row.
void row_ids(Builder& b, const char* iv, int bound) {
  const Backend& be = b.be();
  b.f("int $ = $ * TPF + $;", iv, be.block_x(), be.tid_in_block());
  // The last block of a row is usually partly idle: with bound 2049 and TPF 256, block 8 starts at
  // 2048, so its thread 0 works and the other 255 leave here.
  b.f("if ($ >= $) return;", iv, bound);
  b.f("I64 row = row0 + $;", be.block_y());
}

}  // namespace

std::string emit_adjoint_pack(int n_fft, int tpf, Dtype dt, const Backend& be) {
  const std::string params = be.in_ptr("cplx") + " gX, " + be.out_ptr("cplx") + " z, " +
                             be.arg_scalar("int", "NF", 2) + ", " + be.arg_scalar("I64", "sb", 3) + ", " +
                             be.arg_scalar("I64", "sk", 4) + ", " + be.arg_scalar("I64", "st", 5) + ", " +
                             be.arg_scalar("I64", "row0", 6);
  const int nb = n_fft / 2 + 1;
  Builder b(dt, be);
  row_ids(b, "k", nb);
  // Splits the running row into item and frame: with NF 100, row 250 is frame 50 of item 2. The
  // strides sb, sk and st let the gradient keep its own axis order, while z is written as dense
  // rows of nb bins.
  b.line("I64 bb = row / NF, tt = row % NF;");
  b.f("z[row * $ + k] = gX[bb * sb + (I64)k * sk + tt * st];", nb);
  return head(be, dt, tpf, true, "", "orvane_gadjpack", params) + b.str() + "}\n";
}

// Scales the spectrum by a real factor c per bin, so the result keeps the phase of X up to sign.
// For X = 3 + 4i and g = 1, Power has c = 2 and gives 6 + 8i; Magnitude has m = 5, c = 0.2 and
// gives 0.6 + 0.8i.
std::string emit_adjoint_chain(int n_fft, int tpf, Dtype dt, const Backend& be, OutMode mode, double eps) {
  const std::string sc = be.scalar(dt);
  const int nb = n_fft / 2 + 1;
  const std::string params = be.in_ptr(sc) + " gS, " + be.arg_ptr(true, "cplx", "X", 1) + ", " + be.out_ptr("cplx") +
                             " z, " + be.arg_scalar("int", "NF", 3) + ", " + be.arg_scalar("I64", "sb", 4) + ", " +
                             be.arg_scalar("I64", "sk", 5) + ", " + be.arg_scalar("I64", "st", 6) + ", " +
                             be.arg_scalar("I64", "row0", 7);
  Builder b(dt, be);
  row_ids(b, "k", nb);
  b.line("I64 bb = row / NF, tt = row % NF;");
  b.f("cplx Xk = X[row * $ + k];", nb);
  b.f("$ g = gS[bb * sb + (I64)k * sk + tt * st];", sc);
  b.f("$ pw = Xk.x * Xk.x + Xk.y * Xk.y;", sc);
  if (mode == OutMode::Power) {
    b.f("$ c = ($)2 * g;", sc, sc);
  } else if (mode == OutMode::Magnitude) {
    b.f("$ m = $;", sc, dt == Dtype::F64 ? std::string("sqrt(pw)") : be.sqrtf_("(float)pw"));
    // The floor of every route: no gradient through a vanishing bin.
    b.f("$ c = (m > ($)1e-12) ? g / m : ($)0;", sc, sc, sc);
  } else {
    b.f("$ c = ($)$ * g / (pw + ($)EPS);", sc, sc, Builder::fmt(kDbChain), sc);
    // This text refers to Xk and c by name, so it has to follow both declarations and come before
    // the write to z.
    if (eps_positive(eps, dt)) b.line(emit_db_zero_bin("Xk", "c", sc));
  }
  b.f("z[row * $ + k] = cmk(c * Xk.x, c * Xk.y);", nb);
  // Only the dB expression mentions EPS, so the other modes carry no define for it.
  const std::string defs = mode == OutMode::DB ? emit_eps_define(eps) : std::string();
  return head(be, dt, tpf, true, defs, "orvane_gchain", params) + b.str() + "}\n";
}

std::string emit_adjoint_wreal(int n_fft, int tpf, Dtype dt, const Backend& be) {
  const std::string sc = be.scalar(dt);
  const int nb = n_fft / 2 + 1;
  const std::string params = be.in_ptr(sc) + " Y, " + be.arg_ptr(true, "cplx", "G", 1) + ", " + be.out_ptr(sc) +
                             " frames, " + be.arg_ptr(true, sc, "win", 3) + ", " + be.arg_scalar("int", "NF", 4) +
                             ", " + be.arg_scalar("I64", "row0", 5);
  Builder b(dt, be);
  row_ids(b, "j", n_fft);
  // Re sum_k G[k] e^(2 pi i jk / n) over the stored bins: the inverse real
  // transform Y counts the inner bins twice and DC (and Nyquist) once, so
  // half of n Y plus half of the edges' real parts.
  b.f("const cplx* g = G + row * $;", nb);
  // An even n_fft stores a Nyquist bin, whose factor e^(pi i j) is +1 or -1 by the parity of j.
  // With an odd n_fft the last stored bin is an inner one and only DC needs the correction.
  if (n_fft % 2 == 0)
    b.f("$ edge = g[0].x + ((j & 1) ? -g[$].x : g[$].x);", sc, nb - 1, nb - 1);
  else
    b.f("$ edge = g[0].x;", sc);
  // Worked case for n = 4, G = 1, 2, 3 and j = 0: Y is (1 + 2*2 + 3) / 4 = 2, so half of n Y is 4;
  // the edges add half of 1 + 3, giving 6, the plain sum of the stored bins. The window comes
  // last, as a factor on the finished sample.
  b.f("frames[row * $ + j] = (($)$ * Y[row * $ + j] + ($)0.5 * edge) * win[j];", n_fft, sc,
      Builder::fmt(0.5 * n_fft), n_fft, sc);
  return head(be, dt, tpf, true, "", "orvane_gwreal", params) + b.str() + "}\n";
}

std::string emit_istft_adjoint_gather(int n_fft, int tpf, Dtype dt, const Backend& be, bool cplx_out) {
  const std::string sc = be.scalar(dt);
  const std::string params = be.in_ptr(sc) + " gpad, " + be.arg_ptr(false, cplx_out ? "cplx" : sc, "frames", 1) +
                             ", " + be.arg_ptr(true, sc, "win", 2) + ", " + be.arg_scalar("int", "NF", 3) + ", " +
                             be.arg_scalar("int", "HOPv", 4) + ", " + be.arg_scalar("I64", "out_len", 5) + ", " +
                             be.arg_scalar("I64", "row0", 6);
  Builder b(dt, be);
  row_ids(b, "j", n_fft);
  b.line("I64 batch = row / NF, frame = row % NF;");
  // Overlapping frames read the same samples again, the transpose of overlap-add: with HOPv 256,
  // sample 10 of frame 3 comes from offset 778. Nothing checks the upper end, so out_len must be
  // at least (NF - 1) * HOPv + n_fft. The factor 1/n_fft is applied here and not repeated in the
  // store kernel.
  b.f("$ v = gpad[batch * out_len + frame * (I64)HOPv + j] * win[j] * ($)$;", sc, sc, Builder::fmt(1.0 / n_fft));
  if (cplx_out)
    b.f("frames[row * $ + j] = cmk(v, ($)0);", n_fft, sc);
  else
    b.f("frames[row * $ + j] = v;", n_fft);
  return head(be, dt, tpf, cplx_out, "", "orvane_giadjgather", params) + b.str() + "}\n";
}

std::string emit_istft_adjoint_store(int n_fft, int tpf, Dtype dt, const Backend& be, int in_stride) {
  const std::string sc = be.scalar(dt);
  // Only the input pitch can vary, for example when the transform leaves full rows of n_fft bins;
  // gZ is written with nb bins per row.
  const int nb = n_fft / 2 + 1, pitch = in_stride >= 1 ? in_stride : nb;
  const std::string params = be.in_ptr("cplx") + " spec, " + be.out_ptr("cplx") + " gZ, " +
                             be.arg_scalar("I64", "row0", 2);
  Builder b(dt, be);
  row_ids(b, "k", nb);
  b.f("cplx c = spec[row * $ + k];", pitch);
  if (n_fft % 2 == 0)
    b.f("int edge = (k == 0) || (k == $);", n_fft / 2);
  else
    b.line("int edge = (k == 0);");
  // In a real inverse transform an inner bin also stands for its conjugate mirror, hence the
  // factor 2, while the imaginary part of an edge bin has no effect. For n_fft = 8 the edges are
  // bins 0 and 4, for n_fft = 7 only bin 0; a value 1 + 2i becomes 2 + 4i inside and 1 at an edge.
  b.f("gZ[row * $ + k] = edge ? cmk(c.x, ($)0) : cmk(($)2 * c.x, ($)2 * c.y);", nb, sc, sc, sc);
  return head(be, dt, tpf, true, "", "orvane_giadjstore", params) + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
