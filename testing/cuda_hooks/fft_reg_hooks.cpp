// Test-only module: the texts and launch shapes of the register FFT kernels,
// for the Python tests that run them through the GPU runtime.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"

namespace py = pybind11;
using namespace orvane::codegen;

namespace {
// Turns plain integers from Python into emitter arguments and returns either kernel text or the
// block and shared-memory size to launch it with. Nothing links a text to its shape, so a test
// must pass the same values to both calls of a pair. The emitters share one backend object, built
// on first use.
const CudaBackend& backend() {
  static const CudaBackend be;
  return be;
}
// The cast is unchecked, so the integer must match a Dtype enumerator.
Dtype dtype(int d) { return static_cast<Dtype>(d); }
}  // namespace

PYBIND11_MODULE(_fft_reg_hooks, m) {
  m.def("regs_source", [](int N, const std::vector<int>& radices, int dt, bool inverse, int rpb, int W, int io,
                          int ept, bool split, bool pair16, bool inplace) {
    return emit_fft_regs(N, radices, dtype(dt), backend(), inverse, rpb, W, dtype(io), ept, split, pair16, inplace);
  });
  m.def("regs_shape", [](int N, int dt, bool inverse, int rpb, int W, int io, int ept, bool split, bool pair16) {
    const RegFftShape s = reg_fft_shape(N, dtype(dt), inverse, rpb, W, dtype(io), ept, split, pair16);
    py::dict d;
    d["block"] = s.block;
    d["shared"] = s.shared_bytes;
    d["rows_per_batch"] = s.rows_per_batch;
    return d;
  });
  m.def("ept_source", [](int N, int E, int dt, bool inverse, int rpb, int io, bool inplace, bool three) {
    // The flag picks the emitter, and ept_shape needs the same value for its sizes to fit this
    // text.
    return three ? emit_fft_ept3(N, E, dtype(dt), backend(), inverse, rpb, dtype(io), inplace)
                 : emit_fft_ept(N, E, dtype(dt), backend(), inverse, rpb, dtype(io), inplace);
  });
  m.def("ept_shape", [](int E, int rpb, int dt, bool three) {
    return py::make_tuple(ept_block(E, rpb, three), ept_shared_bytes(E, rpb, dtype(dt), three));
  });
}
