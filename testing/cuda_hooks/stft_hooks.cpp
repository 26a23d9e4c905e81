// Test-only module: the kernel texts of the staged STFT's element-wise
// kernels (framing, output mode, mel reduction), for the Python tests that
// run them on the stand-in.
#include <pybind11/pybind11.h>

#include <string>

#include "codegen/backend.h"
#include "codegen/ops/frames.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;

namespace {

const codegen::CudaBackend& be() {
  static const codegen::CudaBackend b;
  return b;
}
Dtype dt_of(int d) { return static_cast<Dtype>(d); }

}  // namespace

PYBIND11_MODULE(_stft_hooks, m) {
  m.def("frames_source", [](int n_fft, int hop, int pad, int dt, int io, bool cplx_out) {
    return codegen::emit_stft_frames(n_fft, hop, pad, 256, dt_of(dt), be(), dt_of(io), cplx_out);
  });
  m.def("frames_key", [](int n_fft, int hop, int pad, int dt, int io) {
    return codegen::frames_route_key(n_fft, hop, pad, dt_of(dt), dt_of(io));
  });
  m.def("smode_source", [](int n_fft, int dt, int mode, int out_dtype, double eps, int in_stride) {
    return codegen::emit_spectrum_mode(n_fft, 256, dt_of(dt), be(), static_cast<codegen::OutMode>(mode),
                                       dt_of(out_dtype), eps, in_stride);
  });
  m.def("melred_source", [](int nb, int n_mels, int dt, bool db, double eps, int out_dtype) {
    return codegen::emit_mel_reduce(nb, n_mels, 256, dt_of(dt), be(), db, eps, dt_of(out_dtype));
  });
}
