/*
 * Emits a per-thread twiddle variable and its constant rotation; the kernel text must declare tid
 * first.
 */
#include "codegen/fft/running_twiddle.h"

#include <cmath>

namespace orvane {
namespace codegen {

RunningTwiddle::RunningTwiddle(Builder& b, int n, int tpf, bool inverse) : b_(b), n_(n), tpf_(tpf), inverse_(inverse) {
  const Val w0 = b.twiddle("tid", n, false, inverse);
  name_ = b.fresh("wc");
  b.f("cplx $ = $;", name_, w0);
}

void RunningTwiddle::step() {
  // For n = 16 and tpf = 4, a step is a quarter turn.
  const double ang = (inverse_ ? 2.0 : -2.0) * M_PI * tpf_ / n_;
  const Val p = b_.cmul_const(Val{name_, Val::Kind::Complex}, std::cos(ang), std::sin(ang));
  b_.f("$ = $;", name_, p);
}

}  // namespace codegen
}  // namespace orvane
