// Gradients of the STFT on device pointers: through the complex spectrum
// (stft_adjoint_raw) and through a magnitude, power or dB output
// (stft_adjoint_mode_raw), enqueued on the caller's stream.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "codegen/types.h"
#include "cuda/ops/run_need.h"

namespace orvane::cuda {

namespace py = pybind11;

// What stft_adjoint_raw_t allocates on the route it takes (the fused
// kernel's buffer and tables, or the staged route's), counted into `need`.
template <class T>
void stft_adjoint_add_need(RunNeed& need, int64_t B, int nf, int n_fft, int hop, bool center, const py::object& wobj,
                           int deterministic, int dev_id);

template <class T>
void stft_adjoint_raw_t(uintptr_t gp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb, long long sk,
                        long long st, int n_fft, int hop, bool center, int64_t L, const py::object& wobj, bool half_io,
                        int deterministic, int dev_id, uintptr_t stream);

void stft_adjoint_raw(uintptr_t gp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
                      int n_fft, int hop, bool center, int64_t L, const py::object& w, int prec, int deterministic,
                      int dev_id, uintptr_t stream);

template <class T>
void stft_adjoint_mode_raw_t(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb,
                             long long sk, long long st, int n_fft, int hop, bool center, int64_t L,
                             const std::string& output, double eps, const py::object& wobj, bool half_io,
                             int deterministic, int dev_id, uintptr_t stream);

void stft_adjoint_mode_raw(uintptr_t gp, uintptr_t xp, uintptr_t gxp, int64_t B, int nb, int nf, long long sb,
                           long long sk, long long st, int n_fft, int hop, bool center, int64_t L,
                           const std::string& output, double eps, const py::object& w, int prec, int deterministic,
                           int dev_id, uintptr_t stream);

// Output texts of the mode adjoint: "magnitude", "power", "db"; anything
// else is refused (std::invalid_argument).
codegen::OutMode adjoint_mode_from(const std::string& output);

}  // namespace orvane::cuda
