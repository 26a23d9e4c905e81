#include "codegen/ops/mel_adjoint.h"

#include "codegen/builder.h"
#include "codegen/preamble.h"

namespace orvane {
namespace codegen {

namespace {

std::string def(const char* name, long long v) { return std::string("#define ") + name + " " + std::to_string(v) + "\n"; }

// Magnitude (mel_pow 1) or power of the complex value v.
std::string bin_value(Dtype dt, const Backend& be, int mel_pow, const std::string& v) {
  const std::string p = "(" + v + ".x*" + v + ".x + " + v + ".y*" + v + ".y)";
  if (mel_pow != 1) return p;
  return dt == Dtype::F64 ? "sqrt" + p : be.sqrtf_("(float)" + p);
}

}  // namespace

std::string emit_mel_adjoint_coef(int n_mels, int nb, int tpf, Dtype dt, const Backend& be, bool db, int mel_pow,
                                  double eps) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_cplx_helpers(be, dt) + def("NMELS", n_mels) + def("NB", nb) + def("TPF", tpf);
  if (db) src += emit_eps_define(eps);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_meladjcoef(" + be.arg_ptr(true, sc, "gM", 0) +
         ", " + be.arg_ptr(true, "cplx", "X", 1) + ", " + be.arg_ptr(true, "int", "fb_lo", 2) + ", " +
         be.arg_ptr(true, "int", "fb_off", 3) + ", " + be.arg_ptr(true, sc, "fb_w", 4) + ", " +
         be.arg_ptr(false, sc, "coef", 5) + ", " + be.arg_scalar("int", "NF", 6) + ", " +
         be.arg_scalar("I64", "sb", 7) + ", " + be.arg_scalar("I64", "sk", 8) + ", " + be.arg_scalar("I64", "st", 9) +
         ", " + be.arg_scalar("I64", "row0", 10) + be.kernel_builtins() + ") {\n";
  Builder b(dt, be);
  b.f("int m = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.line("if (m >= NMELS) return;");
  b.f("I64 row = row0 + $;", be.block_y());
  b.line("I64 bt = row / NF, t = row % NF;");
  b.f("$ g = gM[bt * sb + (I64)m * sk + t * st];", sc);
  if (db) {
    b.line("const cplx* Xr = X + row * NB;");
    b.line("int off = fb_off[m], len = fb_off[m + 1] - off, lo = fb_lo[m];");
    b.f("$ acc = ($)0;", sc, sc);
    b.line("for (int i = 0; i < len; ++i) {");
    b.line("  cplx Xc = Xr[lo + i];");
    b.f("  acc += fb_w[off + i] * ($)$;", sc, bin_value(dt, be, mel_pow, "Xc"));
    b.line("}");
    // 10 / ln 10: the output is 10 log10 of the band sum.
    b.f("coef[row * NMELS + m] = ($)$ * g / (acc + ($)EPS);", sc, 4.342944819032518, sc);
  } else {
    b.line("coef[row * NMELS + m] = g;");
  }
  return src + b.str() + "}\n";
}

std::string emit_mel_adjoint_pack(int n, int n_mels, int nb, int tpf, Dtype dt, const Backend& be, int mel_pow,
                                  bool conjugate) {
  const std::string sc = be.scalar(dt);
  std::string src = emit_cplx_helpers(be, dt) + def("NB", nb) + def("NMELS", n_mels) + def("TPF", tpf);
  src += be.kernel_prefix() + be.launch_bounds(tpf) + " orvane_meladjpack(" + be.arg_ptr(true, "cplx", "X", 0) +
         ", " + be.arg_ptr(true, sc, "coef", 1) + ", " + be.arg_ptr(true, "int", "bin_off", 2) + ", " +
         be.arg_ptr(true, "int", "bin_band", 3) + ", " + be.arg_ptr(true, sc, "bin_w", 4) + ", " +
         be.arg_ptr(false, "cplx", "bufA", 5) + ", " + be.arg_scalar("I64", "row0", 6) + be.kernel_builtins() +
         ") {\n";
  Builder b(dt, be);
  b.f("int k = $ * TPF + $;", be.block_x(), be.tid_in_block());
  b.f("if (k >= $) return;", n);
  b.f("I64 row = row0 + $;", be.block_y());
  b.f("cplx* out = bufA + row * $;", n);
  b.line("if (k >= NB) {");
  b.f("  out[k] = cmk(($)0, ($)0);", sc, sc);
  b.line("  return;");
  b.line("}");
  b.line("cplx Xk = X[row * NB + k];");
  b.line("const " + sc + "* cr = coef + row * NMELS;");
  b.f("$ gp = ($)0;", sc, sc);
  // Every band of the bin, whatever the bank's overlap.
  b.line("for (int j = bin_off[k]; j < bin_off[k + 1]; ++j) gp += bin_w[j] * cr[bin_band[j]];");
  b.f("$ c;", sc);
  if (mel_pow == 1) {
    b.f("$ mag = ($)$;", sc, sc, bin_value(dt, be, 1, "Xk"));
    b.f("c = (mag > ($)1e-12) ? gp / mag : ($)0;", sc, sc);
  } else {
    b.f("c = ($)2 * gp;", sc);
  }
  b.line(conjugate ? "out[k] = cmk(c * Xk.x, -(c * Xk.y));" : "out[k] = cmk(c * Xk.x, c * Xk.y);");
  return src + b.str() + "}\n";
}

}  // namespace codegen
}  // namespace orvane
