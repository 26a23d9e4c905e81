// Test-only module: the real-FFT emitters (kernel texts) and the routing of
// the real FFT driver as pure functions, for the Python tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/fft/rfft_regs.h"
#include "codegen/fft/rfft_shared.h"
#include "codegen/fft/rfft_split.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/fft_route.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;

namespace {

const codegen::CudaBackend& be() {
  static const codegen::CudaBackend b;
  return b;
}
Dtype dt_of(int d) { return static_cast<Dtype>(d); }

const char* kind_name(cuda::RealFftRoute::Kind k) {
  switch (k) {
    case cuda::RealFftRoute::Kind::Bluestein: return "bluestein";
    case cuda::RealFftRoute::Kind::BluesteinGlobal: return "bluestein_global";
    case cuda::RealFftRoute::Kind::FourStep: return "four_step";
    case cuda::RealFftRoute::Kind::Registers: return "registers";
    default: return "shared";
  }
}

}  // namespace

PYBIND11_MODULE(_rfft_hooks, m) {
  m.def("emit_rfft_split", [](int N, int tpf, int dt, int mode, int out_dt, double eps) {
    return codegen::emit_rfft_split(N, tpf, dt_of(dt), be(), static_cast<codegen::OutMode>(mode), dt_of(out_dt), eps);
  });
  m.def("emit_irfft_pack", [](int N, int tpf, int dt, int io) {
    return codegen::emit_irfft_pack(N, tpf, dt_of(dt), be(), dt_of(io));
  });
  m.def("emit_rfft_regs", [](int N, const std::vector<int>& radices, int dt, int rpb, int io, int ept, bool odd,
                             bool inverse) {
    return inverse ? codegen::emit_irfft_regs(N, radices, dt_of(dt), be(), rpb, dt_of(io), ept, odd)
                   : codegen::emit_rfft_regs(N, radices, dt_of(dt), be(), rpb, dt_of(io), ept, odd);
  });
  m.def("route", [](int N, bool f64, bool inverse, bool half_io, int cap, bool odd_ok, bool aligned) {
    const cuda::RealFftRoute r = cuda::real_fft_route(N, f64, inverse, half_io, cap, odd_ok, aligned);
    py::dict d;
    d["kind"] = kind_name(r.kind);
    d["m"] = r.m;
    d["ept"] = r.ept;
    d["tpf"] = r.tpf;
    d["rpb"] = r.rpb;
    d["rows_pb"] = r.rows_pb;
    d["block"] = r.block;
    d["shared"] = r.shared;
    d["radices"] = r.radices;
    d["key"] = r.key;
    return d;
  });
  m.def("real_fft_odd_ok", &cuda::real_fft_odd_ok);
  m.def("np_regs_schedule", [](int N, int lo, int hi) -> py::object {
    std::vector<int> r;
    int ept = 0;
    if (!cuda::np_regs_schedule(N, lo, hi, r, ept)) return py::none();
    return py::make_tuple(r, ept);
  });
}
