// Gradients of the mel spectrogram and of the cepstra on device pointers:
// the spectra are recomputed, the mel gradient becomes a spectrum gradient
// (every band touching a bin contributes) and the complex STFT adjoint
// carries it back to the signal.  Queued on the caller's stream.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "core/numpy_util.h"

namespace orvane::cuda {

namespace py = pybind11;

// gp: (b, m, t) at b*sb + m*sk + t*st; xp, gxp: B rows of L samples of T.
// power 1.0 differentiates through magnitudes, any other through powers;
// output "power" or "db".
template <class T>
void mel_adjoint_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int n_mels, int nf, long long sb,
                       long long sk, long long st, const cpu::RealArrayT<double>& fb, int n_fft, int hop, bool center,
                       int64_t L, double power, const std::string& output, double eps, const py::object& wobj,
                       bool half_io, int deterministic, int dev_id, uintptr_t stream);

void mel_adjoint_raw(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int n_mels, int nf, long long sb,
                     long long sk, long long st, const py::object& fb, int n_fft, int hop, bool center, int64_t L,
                     double power, const std::string& output, double eps, const py::object& w, int prec,
                     int deterministic, int dev_id, uintptr_t stream);

// gcp: (item, coefficient, frame) gradients of the liftered DCT of the dB
// mel spectrogram of powers, floored at each item's maximum - top_db when
// top_db >= 0.
template <class T>
void cepstra_adjoint_raw_t(uintptr_t gcp, uintptr_t xp, uintptr_t gxp, int64_t B, int64_t L,
                           const cpu::RealArrayT<double>& fb, int n_fft, int hop, bool center, int n_out,
                           double lifter, double top_db, double eps, const py::object& wobj, int deterministic,
                           int dev_id, uintptr_t stream);

void cepstra_adjoint_raw(uintptr_t gcp, uintptr_t xp, uintptr_t gxp, int64_t B, int64_t L, const py::object& fb,
                         int n_fft, int hop, bool center, int n_out, double lifter, double top_db, double eps,
                         const py::object& w, int prec, int deterministic, int dev_id, uintptr_t stream);

}  // namespace orvane::cuda
