/*
 * Writes kernel source as text, one statement at a time, in the order the methods are called.
 * Value helpers declare a new `cplx` variable in the output and return its name as a Val, which
 * later calls paste into their own statements. The emitted kernel must itself define `cplx`, `cmk`
 * and any function or array named in the text, while the backend supplies what depends on the
 * target.
 */
#include "codegen/builder.h"

#include <cmath>
#include <locale>
#include <stdexcept>

namespace orvane {
namespace codegen {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

void Builder::line(const std::string& s) { o_ << "  " << s << "\n"; }
void Builder::raw(const std::string& s) { o_ << s; }

std::string Builder::fresh(const char* p) {
  // One counter serves all prefixes, so successive calls give names such as a3, c4, s5.
  const int n = tmp_++;
  return std::string(p) + std::to_string(n);
}

std::string Builder::fmt(double v) {
  // A stream prints infinities and NaN as "inf" and "nan", which CUDA C does
  // not know; these expressions give the same values in every precision and
  // in the host build of the stand-in. Finite values keep their text, so no
  // cached kernel changes.
  if (std::isnan(v)) return "(0.0/0.0)";
  if (std::isinf(v)) return v > 0 ? "(1.0/0.0)" : "(-1.0/0.0)";
  std::ostringstream s;
  // Keeps the decimal point a point, whatever global locale the host program has set.
  s.imbue(std::locale::classic());
  // Seventeen significant digits bring every finite double back exactly.
  s.precision(17);
  // A whole number prints without a point, 2.0 as "2", which C reads as an int; callers here
  // therefore put a cast before the text.
  s << v;
  return s.str();
}

// Replaces each '$' with the next argument: "$ + $" with a and b gives "a + b". A literal '$'
// cannot be written in the pattern, but one inside an argument is copied as it is.
std::string Builder::subst(const char* pat, std::initializer_list<std::string> args) {
  std::string out;
  auto next = args.begin();
  for (const char* p = pat; *p; ++p) {
    if (*p != '$') {
      out += *p;
      continue;
    }
    if (next == args.end()) throw std::logic_error(std::string("codegen format: too few args: ") + pat);
    out += *next++;
  }
  if (next != args.end()) throw std::logic_error(std::string("codegen format: too many args: ") + pat);
  return out;
}

Val Builder::call2(const char* fn, const Val& a, const Val& b) {
  const std::string v = fresh("v");
  line("cplx " + v + " = " + fn + "(" + a.name + ", " + b.name + ");");
  return {v, Val::Kind::Complex};
}

Val Builder::cmk(const std::string& re, const std::string& im) {
  const std::string v = fresh("v");
  line("cplx " + v + " = cmk(" + re + ", " + im + ");");
  return {v, Val::Kind::Complex};
}

Val Builder::load(const std::string& mem, const std::string& idx) {
  const std::string v = fresh("v");
  line("cplx " + v + " = " + mem + "[" + idx + "];");
  return {v, Val::Kind::Complex};
}

// A table for a multiple of `denom` serves too: 1024 entries cover 256 with stride 4. The first
// match wins, and lut_buf must scan in the same way so that stride and buffer belong to one table.
// Zero means no table fits.
int Builder::lut_stride(int denom) const {
  if (denom <= 0) return 0;
  for (const auto& t : luts_)
    if (t.first % denom == 0) return t.first / denom;
  return 0;
}

const std::string& Builder::lut_buf(int denom) const {
  static const std::string none;
  if (denom <= 0) return none;
  for (const auto& t : luts_)
    if (t.first % denom == 0) return t.second;
  return none;
}

// Accepts only a table of exactly D, not a multiple; null when there is none. The pointer refers
// into luts_.
const std::string* Builder::lut_exact(int D) const {
  for (const auto& t : luts_)
    if (t.first == D) return &t.second;
  return nullptr;
}

// Gives exp(-2*pi*i*idx/denom), or its conjugate for the inverse. With `use_lut` the index goes to
// `twsh` unscaled and `denom` is ignored, so the caller must match it to that array.
Val Builder::twiddle(const std::string& idx, int denom, bool use_lut, bool inverse) {
  Val w;
  if (use_lut) {
    w = load("twsh", idx);
  } else if (const int stride = lut_stride(denom)) {
    const std::string v = fresh("v");
    line("cplx " + v + " = " + lut_buf(denom) + "[(" + idx + ") * " + std::to_string(stride) + "];");
    w = {v, Val::Kind::Complex};
  } else {
    const std::string a = fresh("a"), c = fresh("c"), s = fresh("s");
    // F16 kernels compute the angle and its sine and cosine in float, and only the results are
    // cast to the kernel's type.
    const std::string R = dt_ == Dtype::F64 ? "double" : "float";
    const double ang = (inverse ? kTwoPi : -kTwoPi) / denom;
    line(R + " " + a + " = (" + R + ")(" + fmt(ang) + ") * (" + R + ")(" + idx + ");");
    line(R + " " + c + ", " + s + "; " + be_.sincos(dt_, a, c, s));
    // Returns at once because the sign is already in the angle; the conjugation below is for table
    // values, which are read as forward ones.
    return cmk("(" + T() + ")" + c, "(" + T() + ")" + s);
  }
  if (inverse) return cmk(w.name + ".x", "-" + w.name + ".y");
  return w;
}

// Evaluated on the host and emitted as literals. Rounding remains: 1 of 4 forward gives a real
// part near 6e-17, not 0.
Val Builder::ctw(int num, int denom, bool inverse) {
  const double ang = (inverse ? kTwoPi : -kTwoPi) * num / denom;
  return cconst(std::cos(ang), std::sin(ang));
}

Val Builder::cconst(double cr, double ci) {
  const std::string v = fresh("v");
  line("cplx " + v + " = cmk((" + T() + ")" + fmt(cr) + ", (" + T() + ")" + fmt(ci) + ");");
  return {v, Val::Kind::Complex};
}

Val Builder::cmul_const(const Val& a, double cr, double ci) {
  const Val c = cconst(cr, ci);
  return cmul(a, c);
}

Val Builder::cscale(const Val& a, double c) {
  const std::string v = fresh("v");
  const std::string k = "(" + T() + ")" + fmt(c);
  line("cplx " + v + " = cmk(" + a.name + ".x*" + k + ", " + a.name + ".y*" + k + ");");
  return {v, Val::Kind::Complex};
}

// The body callback runs once, while text is generated, and receives the loop variable's name.
// Variables it declares live inside the emitted braces, so their Vals must not be used after the
// loop; the same holds for if_.
void Builder::range(const std::string& iv, const std::string& lo, const std::string& hi,
                    const std::string& step, const std::function<void(const std::string&)>& body) {
  o_ << "  for (int " << iv << " = " << lo << "; " << iv << " < " << hi << "; " << iv << " += " << step
     << ") {\n";
  body(iv);
  o_ << "  }\n";
}

void Builder::if_(const std::string& cond, const std::function<void()>& body) {
  o_ << "  if (" << cond << ") {\n";
  body();
  o_ << "  }\n";
}

// Every thread of the block must reach this statement, so keep it out of branches that only some
// threads take.
void Builder::barrier() { line(be_.barrier()); }

}  // namespace codegen
}  // namespace orvane
