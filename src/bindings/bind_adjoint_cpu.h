// Gradient functions of the STFT family, registered by their forward groups:
// bind_stft adds the STFT gradients right after stft_run, bind_mel adds the
// mel gradient right after mel_run.
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::cpu {
void bind_stft_adjoint(pybind11::module_& m);
void bind_mel_adjoint(pybind11::module_& m);
}  // namespace orvane::cpu
