// Window arguments of the GPU drivers (a name or an array of samples) and
// their host sample caches and device window tables.  Called with the
// interpreter lock held; window_table_for also with the device's context
// current.
#pragma once
#include <cuda.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "bindings/memory_need.h"
#include "codegen/types.h"
#include "dsp/window.h"

namespace orvane::cuda {

namespace py = pybind11;

// The WindowSpec of a name or of a 1-D array (the _cpu module's parser).
cpu::WindowSpec window_arg(py::handle w);

// Window kind compiled into a kernel: 1 Hann, 2 Hamming, 3 Blackman (the
// kernel evaluates them), 0 a device table (every other window, every array,
// and every double-precision kernel).
int win_kind_of(py::handle w, codegen::Dtype dt);

// 1000 + kind for a name, FNV-1a of the float64 samples for an array.
uint64_t window_id(py::handle w);

// n samples of the window (frame length n) as T, cached for the process.
template <typename T>
const std::vector<T>& cached_window_samples(py::handle w, int n);

// Device table of the n window samples as T, or as binary16 when `half` (for
// T = float; ignored for double).  Equal samples share one table.
template <typename T>
CUdeviceptr window_table_for(py::handle w, int n, bool half);
// That table, counted into `dev` unless the current device holds it.
template <typename T>
void window_table_need(cpu::MemoryNeed& dev, py::handle w, int n, bool half);

}  // namespace orvane::cuda
