// Entry of the _cpu extension module: docstring, runtime functions, then the
// operation groups in their fixed order.
#include <pybind11/pybind11.h>

#include "bindings/bind_adjoint_cpu.h"
#include "bindings/bind_groups_cpu.h"
#include "core/host_pool.h"
#include "core/threadpool.h"

namespace py = pybind11;

PYBIND11_MODULE(_cpu, m) {
  m.doc() = "orvane CPU backend (AVX2 real FFT, numpy in/out)";
  m.def("abi_version", [] { return 1; });
  m.def("set_num_threads", &orvane::set_num_threads, py::arg("n"));
  m.def("get_num_threads", &orvane::get_num_threads);
  m.def("max_parallelism", &orvane::max_parallelism);
  m.def("drain_pool", &orvane::host_pool_drain);
  // Operation groups register as they are built.
  orvane::cpu::bind_fft(m);
  orvane::cpu::bind_stft(m);
  orvane::cpu::bind_stft_adjoint(m);
  orvane::cpu::bind_istft(m);
  orvane::cpu::bind_mel(m);
  orvane::cpu::bind_mel_adjoint(m);
  orvane::cpu::bind_cepstra(m);
  orvane::cpu::bind_cqt(m);
  orvane::cpu::bind_conv(m);
}
