// Python access to the compile gate for the GPU module's Python tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "nvrtc_gate.h"

namespace py = pybind11;

// Lets Python run the compile check, ask whether it can run and why not, and compile for a single
// architecture.
PYBIND11_MODULE(_nvrtc_gate, m) {
  m.doc() = "Test-only: compile kernel texts with the real NVRTC for sm_75, sm_80 and sm_90.";
  // The GIL is released only around the C++ call, so other Python threads run during a compile;
  // arguments and result are converted while it is held.
  m.def("compile", &orvane::testing::nvrtc_gate, py::arg("source"), py::call_guard<py::gil_scoped_release>(),
        "Empty string when the source compiles for every gate architecture, else the failure and NVRTC's log.");
  m.def("ready", [] {
    std::string why;
    const bool ok = orvane::testing::nvrtc_gate_ready(&why);
    return py::make_tuple(ok, why);
  });
  m.def("archs", &orvane::testing::gate_archs);
  m.def("compile_once", &orvane::testing::nvrtc_compile_once, py::arg("source"), py::arg("arch"),
        py::call_guard<py::gil_scoped_release>(),
        "One uncached compile for one architecture (\"sm_80\"): NVRTC's log on failure, empty on success.");
}
