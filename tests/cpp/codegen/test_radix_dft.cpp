// The register DFTs as text: the contracts other emitters rely on (result
// names in natural order, fresh outputs, where 1/r is applied, the dispatch
// by radix, direction and precision), and the arithmetic of the emitted
// straight-line text for every radix 1..128 and every prime up to 211,
// evaluated line by line in long double against a direct DFT. (Compiled
// kernels of the same stages run on the CUDA stand-in in codegen_sim.)
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/fft/radix_dft.h"
#include "codegen/fft/rader_regs.h"

using namespace orvane::codegen;

namespace {

using cld = std::complex<long double>;
const CudaBackend cuda;

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

std::vector<std::string> names(const char* p, int r) {
  std::vector<std::string> v;
  for (int a = 0; a < r; ++a) v.push_back(p + std::to_string(a));
  return v;
}

// Evaluates the declarations the register DFTs write: "cplx v = f(a, b);"
// for cadd/csub/cmul and "cplx v = cmk(re, im);" whose parts are "n.x",
// "-n.y", "n.x*(T)c" or "(T)c". A constant is first rounded to T, as the
// device sees it.
class TextEval {
 public:
  explicit TextEval(std::map<std::string, cld> vals) : v_(std::move(vals)) {}

  void run(const std::string& text) {
    std::istringstream in(text);
    std::string ln;
    while (std::getline(in, ln)) {
      const size_t eq = ln.find(" = ");
      if (ln.compare(0, 7, "  cplx ") != 0 || eq == std::string::npos || ln.back() != ';')
        throw std::runtime_error("unexpected line: " + ln);
      const std::string name = ln.substr(7, eq - 7), e = ln.substr(eq + 3, ln.size() - eq - 4);
      const size_t open = e.find('('), comma = e.find(", ");
      const std::string fn = e.substr(0, open), a = e.substr(open + 1, comma - open - 1),
                        b = e.substr(comma + 2, e.size() - comma - 3);
      if (e.back() != ')' || v_.count(name)) throw std::runtime_error("unexpected line: " + ln);
      if (fn == "cadd") v_[name] = get(a) + get(b);
      else if (fn == "csub") v_[name] = get(a) - get(b);
      else if (fn == "cmul") v_[name] = get(a) * get(b);
      else if (fn == "cmk") v_[name] = cld(part(a), part(b));
      else throw std::runtime_error("unexpected line: " + ln);
    }
  }
  cld get(const std::string& n) const {
    const auto it = v_.find(n);
    if (it == v_.end()) throw std::runtime_error("undefined name " + n);
    return it->second;
  }

 private:
  static long double constant(const std::string& s) {
    const size_t close = s.find(')');
    const std::string ty = s.substr(1, close - 1);
    const double c = std::stod(s.substr(close + 1));
    if (ty == "double") return c;
    if (ty == "float") return static_cast<float>(c);
    if (ty == "__half") {  // 11 significant bits
      int e = 0;
      const double m = std::frexp(c, &e);
      return std::ldexp(std::nearbyint(std::ldexp(m, 11)), e - 11);
    }
    throw std::runtime_error("unexpected type in " + s);
  }
  long double part(const std::string& s) const {
    if (s[0] == '(') return constant(s);
    const bool neg = s[0] == '-';
    const std::string t = neg ? s.substr(1) : s;
    const size_t dot = t.find('.'), star = t.find('*');
    const cld z = get(t.substr(0, dot));
    long double x = t[dot + 1] == 'x' ? z.real() : z.imag();
    if (star != std::string::npos) x *= constant(t.substr(star + 1));
    return neg ? -x : x;
  }
  std::map<std::string, cld> v_;
};

std::vector<cld> direct(const std::vector<cld>& x, int sign, long double scale) {
  const int n = static_cast<int>(x.size());
  std::vector<cld> y(n);
  const long double w = 2.0L * 3.14159265358979323846264338327950288L / n;
  for (int k = 0; k < n; ++k) {
    cld acc = 0;
    for (int j = 0; j < n; ++j) {
      const long long e = (static_cast<long long>(j) * k) % n;
      acc += x[j] * cld(std::cos(w * e), sign * std::sin(w * e));
    }
    y[k] = acc * scale;
  }
  return y;
}

// Max error of the emitted text's outputs relative to the largest output.
double text_error(int r, bool inverse, Dtype dt) {
  Builder b(dt, cuda);
  const std::vector<std::string> in = names("x", r);
  const std::vector<std::string> out = emit_radix_dft(b, in, r, inverse);
  EXPECT_EQ(out.size(), static_cast<size_t>(r));
  std::map<std::string, cld> vals;
  std::vector<cld> x(r);
  for (int a = 0; a < r; ++a) {
    x[a] = cld(std::sin(1.3L * a + 0.2L), std::cos(0.7L * a * a - 0.4L));
    vals[in[a]] = x[a];
  }
  TextEval ev(vals);
  ev.run(b.str());
  const std::vector<cld> want = direct(x, inverse ? 1 : -1, inverse && !is_prime(r) ? 1.0L / r : 1.0L);
  long double num = 0, den = 0;
  for (int k = 0; k < r; ++k) {
    num = std::max(num, std::abs(ev.get(out[k]) - want[k]));
    den = std::max(den, std::abs(want[k]));
  }
  return static_cast<double>(num / den);
}

std::vector<int> all_radices() {
  std::vector<int> v;
  for (int r = 1; r <= 211; ++r)
    if (r <= 128 || is_prime(r)) v.push_back(r);
  return v;
}

TEST(RegisterDftText, EveryRadixComputesTheDft) {
  // Double constants: the text's own error is at rounding level; float
  // constants (F32 kernels) carry about 6e-8 each.
  for (int r : all_radices())
    for (bool inv : {false, true}) {
      EXPECT_LE(text_error(r, inv, Dtype::F64), 2e-15 * std::max(1.0, std::log2(r))) << r << " inv " << inv;
      if (r <= 64) {
        EXPECT_LE(text_error(r, inv, Dtype::F32), 3e-7 * std::max(1.0, std::log2(r))) << r;
      }
    }
}

TEST(RegisterDftText, RadixTwoAndOne) {
  for (bool inv : {false, true}) {
    Builder b(Dtype::F32, cuda);
    EXPECT_EQ(emit_radix_dft(b, {"a", "b"}, 2, inv), (std::vector<std::string>{"v0", "v1"}));
    EXPECT_EQ(b.str(), "  cplx v0 = cadd(a, b);\n  cplx v1 = csub(a, b);\n");
  }
  Builder f(Dtype::F32, cuda);
  EXPECT_EQ(emit_radix_dft(f, {"z"}, 1, false), std::vector<std::string>{"z"});
  EXPECT_EQ(f.str(), "");
  Builder i(Dtype::F32, cuda);
  EXPECT_EQ(emit_radix_dft(i, {"z"}, 1, true), std::vector<std::string>{"v0"});
  EXPECT_EQ(i.str(), "  cplx v0 = cmk(z.x*(float)1, z.y*(float)1);\n");
}

// Which form each radix takes: modules for 3 and 5 in double only (the
// switch is unset in this test), the symmetric form for 7, 11, 13 and
// inverse primes above 13, Rader forward above 13, composite through
// prime passes with one 1/r at the end.
TEST(RegisterDftText, DispatchByRadix) {
  struct Case {
    int r;
    bool inv;
    Dtype dt;
    int lines;
  } cases[] = {
      {3, false, Dtype::F64, 9},   {3, true, Dtype::F64, 9},    {3, false, Dtype::F32, 14},
      {5, false, Dtype::F64, 24},  {5, true, Dtype::F32, 52},   {7, false, Dtype::F32, 51},
      {7, true, Dtype::F64, 51},   {4, false, Dtype::F32, 10},  {17, true, Dtype::F32, 4 * 64 + 5 * 8},
  };
  for (const Case& c : cases) {
    Builder b(c.dt, cuda);
    emit_radix_dft(b, names("x", c.r), c.r, c.inv);
    EXPECT_EQ(count(b.str(), "\n"), c.lines) << c.r;
  }
  // Rader 17: 16 DC additions, two 16-point FFTs of four radix-2 passes, 32
  // product lines, sixteen 1/16 scalings, 16 output additions.
  Builder b(Dtype::F64, cuda);
  emit_radix_dft(b, names("x", 17), 17, false);
  EXPECT_EQ(count(b.str(), "*(double)0.0625"), 2 * 16);
  EXPECT_EQ(count(b.str(), "cadd(x0, "), 1 + 16);
  // Composite inverse: 1/r once per output, never inside the prime passes.
  Builder c16(Dtype::F32, cuda);
  emit_radix_dft(c16, names("x", 16), 16, true);
  EXPECT_EQ(count(c16.str(), "*(float)0.0625"), 2 * 16);
  EXPECT_EQ(count(c16.str(), "*(float)"), 2 * 16);
  // The constant twiddle of the 4-point FFT is printed unrounded.
  Builder c4(Dtype::F32, cuda);
  emit_radix_dft(c4, names("x", 4), 4, false);
  EXPECT_NE(c4.str().find("6.123233995736766e-17"), std::string::npos);
}

TEST(RegisterDftText, RadixThreeModuleText) {
  Builder b(Dtype::F64, cuda);
  EXPECT_EQ(emit_radix_dft(b, {"x0", "x1", "x2"}, 3, false), (std::vector<std::string>{"v2", "v7", "v8"}));
  EXPECT_EQ(b.str(),
            "  cplx v0 = cadd(x1, x2);\n  cplx v1 = csub(x1, x2);\n  cplx v2 = cadd(x0, v0);\n"
            "  cplx v3 = cmk(v0.x*(double)0.5, v0.y*(double)0.5);\n  cplx v4 = csub(x0, v3);\n"
            "  cplx v5 = cmk(v1.x*(double)0.8660254037844386, v1.y*(double)0.8660254037844386);\n"
            "  cplx v6 = cmk(-v5.y, v5.x);\n  cplx v7 = csub(v4, v6);\n  cplx v8 = cadd(v4, v6);\n");
}

TEST(RegisterDftText, OutputsAreFreshAndInputsUntouched) {
  for (int r : {5, 12, 17, 23, 47}) {
    Builder b(Dtype::F64, cuda);
    const std::vector<std::string> in = names("in", r);
    const std::vector<std::string> out = emit_radix_dft(b, in, r, false);
    for (int k = 0; k < r; ++k) {
      EXPECT_NE(out[k].compare(0, 2, "in"), 0) << r;
      EXPECT_EQ(count(b.str(), "cplx " + out[k] + " = "), 1) << r << " " << out[k];
    }
    for (const std::string& n : in) EXPECT_EQ(count(b.str(), "cplx " + n + " = "), 0);
  }
}

TEST(PrimeHelpers, IsPrime) {
  const std::vector<int> want = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
  std::vector<int> got;
  for (int n = -3; n < 50; ++n)
    if (is_prime(n)) got.push_back(n);
  EXPECT_EQ(got, want);
}

}  // namespace
