// Registration functions of the _cpu operation groups, called in this order
// by the module body.
#pragma once
#include <pybind11/pybind11.h>

namespace orvane::cpu {
void bind_fft(pybind11::module_& m);
void bind_stft(pybind11::module_& m);
void bind_istft(pybind11::module_& m);
void bind_mel(pybind11::module_& m);
void bind_cepstra(pybind11::module_& m);
void bind_cqt(pybind11::module_& m);
void bind_conv(pybind11::module_& m);
}  // namespace orvane::cpu
