// Builder: accumulates the CUDA C text of one kernel while an emitter walks a
// plan. Lines get a fixed two-space indent; "$" templates take their
// arguments in order; temporaries are named by one counter per kernel; every
// floating constant is printed by fmt (17 significant digits), so the same
// plan always yields the same text, which the kernel caches key on.
#pragma once
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "codegen/backend.h"
#include "codegen/types.h"

namespace orvane {
namespace codegen {

// A named value of the kernel under construction.
struct Val {
  enum class Kind : unsigned { Scalar = 0, Complex = 1, Int = 2, Float = 3 };
  std::string name;
  Kind kind = Kind::Complex;
};

class Builder {
 public:
  Builder(Dtype dt, const Backend& be) : dt_(dt), be_(be) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  Dtype dtype() const { return dt_; }
  const Backend& be() const { return be_; }
  std::string str() const { return o_.str(); }

  void line(const std::string& s);
  void raw(const std::string& s);
  std::string fresh(const char* p);

  // One indented line / unindented text from a "$" template.
  template <typename... A>
  void f(const char* pat, const A&... a) {
    line(subst(pat, {arg(a)...}));
  }
  template <typename... A>
  void fraw(const char* pat, const A&... a) {
    raw(subst(pat, {arg(a)...}));
  }

  // Complex values and twiddles.
  Val expr(const std::string& e, Val::Kind k) const { return Val{e, k}; }
  Val cmk(const std::string& re, const std::string& im);
  Val cadd(const Val& a, const Val& b) { return call2("cadd", a, b); }
  Val csub(const Val& a, const Val& b) { return call2("csub", a, b); }
  Val cmul(const Val& a, const Val& b) { return call2("cmul", a, b); }
  // "cplx vN = fn(a, b);" for any two-operand device function.
  Val call2(const char* fn, const Val& a, const Val& b);
  Val load(const std::string& mem, const std::string& idx);
  void set_lut_table(int D, const std::string& buf) { luts_.emplace_back(D, buf); }
  int lut_stride(int denom) const;
  const std::string& lut_buf(int denom) const;
  // The buffer of a registered table of exactly D entries, or null: for
  // regions whose rows are not twiddles of a multiple of D (a Rader region).
  const std::string* lut_exact(int D) const;
  // exp(-2 pi i idx/denom), conjugated when `inverse`: from the shared table
  // "twsh" (use_lut), a registered global table whose size denom divides, or
  // computed with sincos in float (double in F64 kernels).
  Val twiddle(const std::string& idx, int denom, bool use_lut, bool inverse);
  Val ctw(int num, int denom, bool inverse);
  Val cconst(double cr, double ci);
  Val cmul_const(const Val& a, double cr, double ci);
  Val cscale(const Val& a, double c);

  void range(const std::string& iv, const std::string& lo, const std::string& hi,
             const std::string& step, const std::function<void(const std::string&)>& body);
  void if_(const std::string& cond, const std::function<void()>& body);
  void barrier();

  // The text of a floating constant: %.17g in the C locale, no suffix; an
  // infinity or NaN as a parenthesised division that yields it.
  static std::string fmt(double v);
  // Replaces each "$" of `pat` by the next argument; std::logic_error when
  // the counts differ.
  static std::string subst(const char* pat, std::initializer_list<std::string> args);

 private:
  static std::string arg(const std::string& s) { return s; }
  static std::string arg(const char* s) { return s; }
  static std::string arg(const Val& v) { return v.name; }
  static std::string arg(double v) { return fmt(v); }
  template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
  static std::string arg(I v) {
    return std::to_string(v);
  }
  std::string T() const { return be_.scalar(dt_); }

  Dtype dt_;
  const Backend& be_;
  std::ostringstream o_;
  int tmp_ = 0;
  std::vector<std::pair<int, std::string>> luts_;
};

}  // namespace codegen
}  // namespace orvane
