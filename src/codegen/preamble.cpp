/*
 * Builds the source text that opens a generated kernel, as strings of preprocessor lines and
 * one-line device functions. emit_prelude sets the order: backend headers, dialect definitions,
 * complex helpers, brev, then the reflection macro. Later text leans on earlier text, since cadd,
 * csub and cmul call cmk and refl expands to I64. register_f64_luts returns no text and instead
 * records twiddle tables in a Builder.
 */
#include "codegen/preamble.h"

#include "codegen/radix.h"

namespace orvane {
namespace codegen {

std::string emit_dialect_defs(const Backend& be) {
  return "typedef " + be.i64() + " I64;\n#define TG " + be.tg_qual() + "\n#define DEV " + be.dev_qual() + "\n";
}

std::string emit_cplx_helpers(const Backend& be, Dtype dt) {
  const std::string T = be.scalar(dt), Q = be.func_qual();
  std::string s = emit_dialect_defs(be);
  s += "typedef " + be.vec2(dt) + " cplx;\n";
  s += Q + "cplx cmk(" + T + " r, " + T + " i){cplx z;z.x=r;z.y=i;return z;}\n";
  s += Q + "cplx cadd(cplx a, cplx b){return cmk(a.x+b.x, a.y+b.y);}\n";
  s += Q + "cplx csub(cplx a, cplx b){return cmk(a.x-b.x, a.y-b.y);}\n";
  s += Q + "cplx cmul(cplx a, cplx b){return cmk(a.x*b.x - a.y*b.y, a.x*b.y + a.y*b.x);}\n";
  return s;
}

// Each end is mirrored once, so PAD may be at most SIG_LEN - 1 for the index to stay inside the
// signal. With PAD 2 and SIG_LEN 5, positions 0, 1, 2 read samples 2, 1, 0, and positions 7 and 8
// read 3 and 2.
std::string emit_refl_macro(int pad) {
  return "#define PAD " + std::to_string(pad) +
         "\n#define refl(pos) ((pos) < PAD ? PAD - (pos) : ((pos) >= PAD + (I64)SIG_LEN ? "
         "(2*(I64)SIG_LEN - 2 + PAD) - (pos) : (pos) - PAD))\n";
}

std::string emit_prelude(const Spec& s, const Backend& be) {
  // Half-precision headers are needed even when only the input or output is F16 and the
  // computation is wider.
  const bool half = s.dtype == Dtype::F16 || s.in_dtype == Dtype::F16 || s.out_dtype == Dtype::F16;
  std::string out = be.headers(half ? Dtype::F16 : s.dtype);
  out += emit_cplx_helpers(be, s.dtype);
  const std::string U = be.u32();
  // The shift keeps only the top log2N bits of the reversed word: for N = 8 it is 29, and x = 1
  // becomes 4.
  out += be.func_qual() + U + " brev(" + U + " x){return " + be.bit_reverse("x") + " >> (32 - " +
         std::to_string(s.log2N()) + ");}\n";
  out += emit_refl_macro(s.pad);
  return out;
}

std::string emit_eps_define(double eps) { return "#define EPS " + Builder::fmt(eps) + "\n"; }

// F16 is also tested in float, so an eps too small for half but not for float still counts as
// positive.
bool eps_positive(double eps, Dtype dt) { return dt == Dtype::F64 ? eps > 0 : static_cast<float>(eps) > 0.0f; }

std::string emit_db_zero_bin(const std::string& X, const std::string& c, const std::string& sc,
                             const std::string& nan) {
  // A value differs from itself only when it is NaN, which makes "c != c" the default NaN test.
  return "if (" + X + ".x == (" + sc + ")0 && " + X + ".y == (" + sc + ")0 && !(" +
         (nan.empty() ? c + " != " + c : nan) + ")) " + c + " = (" + sc + ")0;";
}

void register_f64_luts(Builder& b, Dtype dt, int D, const std::string& tw, const std::vector<int>& sched) {
  if (dt != Dtype::F64) return;
  b.set_lut_table(D, tw);
  const int P = rader_prime_of(sched);
  // The second table starts D entries into the same array, so the array must hold D + P - 1 values
  // when the schedule has a Rader prime.
  if (P != 0) b.set_lut_table(P - 1, "(" + tw + " + " + std::to_string(D) + ")");
}

}  // namespace codegen
}  // namespace orvane
