// A running twiddle exp(-+2 pi i k / n) for k = tid, tid + TPF, ...: one
// sincos per thread, then one complex product per step of TPF, for the
// recombination and fold loops of the real FFT kernels (a sincos per bin
// costs several times the product).
#pragma once
#include <string>

#include "codegen/builder.h"

namespace orvane {
namespace codegen {

class RunningTwiddle {
 public:
  // Declares the twiddle of k = tid in the kernel text.
  RunningTwiddle(Builder& b, int n, int tpf, bool inverse);
  // Advances it by TPF bins.
  void step();
  // Its name in the kernel text.
  const std::string& name() const { return name_; }

 private:
  Builder& b_;
  int n_, tpf_;
  bool inverse_;
  std::string name_;
};

}  // namespace codegen
}  // namespace orvane
