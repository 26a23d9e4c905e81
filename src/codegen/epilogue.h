// Closing stages of the STFT-family kernels: the store of one bin in an
// output mode, the real-FFT recombination of the half-length spectrum, and
// the STFT output that combines both.
#pragma once
#include <functional>
#include <string>

#include "codegen/backend.h"
#include "codegen/builder.h"
#include "codegen/spec.h"

namespace orvane {
namespace codegen {

// The statement storing bin (re, im) at dst in mode m as element type outdt;
// sc is the compute scalar type ("double" evaluates the real modes in double).
std::string store_stmt(const Backend& be, OutMode m, Dtype outdt, const std::string& sc, const std::string& dst,
                       const std::string& re, const std::string& im);
// Bins 0..N-1 of the real spectrum from the N-point spectrum in buf, handed
// to bin(k, re, im); then nyquist(re) for bin N.
void emit_recombine_bins(Builder& b, const Spec& s, const std::string& buf,
                         const std::function<void(const std::string&, const std::string&, const std::string&)>& bin,
                         const std::function<void(const std::string&)>& nyquist);
// The STFT output: every bin of the frame stored at out[ob + k].
void emit_recombine(Builder& b, const Spec& s, const std::string& buf);

}  // namespace codegen
}  // namespace orvane
