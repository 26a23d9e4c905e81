// Test-only module: the GPU device tables (caches, twiddles, windows, DCT,
// mel, CQT/chroma arrays) for the Python tests, pointers as integers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/tables.h"
#include "cuda/tables_cqt.h"
#include "cuda/tables_mel.h"
#include "cuda/tables_window.h"

namespace py = pybind11;
using namespace orvane;
using namespace orvane::cuda;

PYBIND11_MODULE(_cuda_table_hooks, m) {
  m.def("ensure_context", [](int dev) { ensure_context(dev); });
  m.def("current_device", &current_device);
  m.def("drain_pool", &dev_pool_drain);
  // The buffer is sized before the copy, and a zero byte count skips the driver call and gives
  // empty bytes. Py bytes carry their own length, so zero bytes in the table survive.
  m.def("download", [](uint64_t p, size_t bytes) {
    std::string out(bytes, '\0');
    if (bytes) ORVANE_CHECK(cuMemcpyDtoH(out.data(), p, bytes));
    return py::bytes(out);
  });
  m.def("ptr_device", [](uint64_t p) {
    int ord = -1;
    ORVANE_CHECK(cuPointerGetAttribute(&ord, CU_POINTER_ATTRIBUTE_DEVICE_ORDINAL, p));
    return ord;
  });
  // The data is held in a local string for the whole call, and its length comes from size(), so
  // embedded zero bytes count as data.
  m.def("cached_table", [](const std::string& name, py::bytes data) {
    const std::string s = data;
    return static_cast<uint64_t>(cached_table(name, s.data(), s.size()));
  });
  // memo_ptr with a builder that uploads `data` under `name`; returns the
  // pointer and whether the builder ran.
  m.def("memo_probe", [](uint64_t key, py::object content, const std::string& name, py::bytes data) {
    const std::string d = data;
    // The flag is set only inside the builder, so False in the result means memo_ptr returned a
    // pointer without calling it. The lambda captures locals by reference and is valid only until
    // this function returns.
    bool built = false;
    auto build = [&]() -> CUdeviceptr {
      built = true;
      return cached_table(name, d.data(), d.size());
    };
    CUdeviceptr p;
    // None selects the overload that takes the key alone. Empty bytes are not None, so they take
    // the other overload with a length of 0.
    if (content.is_none()) {
      p = memo_ptr(key, build);
    } else {
      const std::string c = content.cast<py::bytes>();
      p = memo_ptr(key, c.data(), c.size(), build);
    }
    return py::make_tuple(static_cast<uint64_t>(p), built);
  });
  // Only "fft" reads p; the other tables depend on n and the precision. A name that matches none
  // of the three tests selects the adjoint table.
  m.def("lut", [](const std::string& which, int n, int p, bool dbl) -> uint64_t {
    if (which == "fft") return dbl ? fft_lut<double>(n, p) : fft_lut<float>(n, p);
    if (which == "stft") return dbl ? stft_lut<double>(n) : stft_lut<float>(n);
    if (which == "istft") return dbl ? istft_lut<double>(n) : istft_lut<float>(n);
    return dbl ? adjoint_lut<double>(n) : adjoint_lut<float>(n);
  });
  m.def("dct_table_for", [](int n_out, int n_in, double lifter, bool dbl) -> uint64_t {
    return dbl ? dct_table_for<double>(n_out, n_in, lifter) : dct_table_for<float>(n_out, n_in, lifter);
  });
  m.def("win_kind_of", [](py::object w, int dt) { return win_kind_of(w, static_cast<codegen::Dtype>(dt)); });
  m.def("window_id", [](py::object w) { return window_id(w); });
  // The address of the referenced object goes out with the samples, so a test can tell whether two
  // calls returned the same object or merely equal values.
  m.def("cached_window_samples", [](py::object w, int n, bool dbl) -> py::tuple {
    if (dbl) {
      const auto& v = cached_window_samples<double>(w, n);
      return py::make_tuple(v, reinterpret_cast<uintptr_t>(&v));
    }
    const auto& v = cached_window_samples<float>(w, n);
    return py::make_tuple(v, reinterpret_cast<uintptr_t>(&v));
  });
  m.def("window_table_for", [](py::object w, int n, bool dbl, bool half) -> uint64_t {
    return dbl ? window_table_for<double>(w, n, half) : window_table_for<float>(w, n, half);
  });
  // The filter bank arrives in double for both precisions; dbl picks only the template instance.
  // The "record" entry is the address of the returned struct, which shows whether a second call
  // reused it.
  m.def("mel_tables_for", [](cpu::RealArrayT<double> fb, int n_fft, bool dbl, bool half) {
    const MelTables& t = dbl ? mel_tables_for<double>(fb, n_fft, half) : mel_tables_for<float>(fb, n_fft, half);
    py::dict d;
    d["lo"] = t.lo; d["off"] = t.off; d["w"] = t.w; d["b0"] = t.b0;
    d["b1"] = t.b1; d["w0"] = t.w0; d["w1"] = t.w1;
    d["record"] = reinterpret_cast<uintptr_t>(&t);
    return d;
  });
  m.def("real_array_table", [](const std::string& kind, const std::string& name, py::object a, bool dbl) -> uint64_t {
    // Kinds are the header's constants; map the test's text to them.
    static const char* kinds[] = {table_kind::kCqtTaps, table_kind::kCqtAdjTaps, table_kind::kChromaTaps,
                                  table_kind::kChromaAdjTaps, table_kind::kBasisRe, table_kind::kBasisIm};
    // The text is compared by content, but the matching constant is passed on, so the callee never
    // gets a pointer into the temporary argument string.
    for (const char* k : kinds)
      if (kind == k) return dbl ? real_array_table<double>(k, name, a) : real_array_table<float>(k, name, a);
    // pybind11 turns this exception into a Python ValueError.
    throw std::invalid_argument("unknown kind " + kind);
  });
  m.def("class_array_table", [](const std::string& kind, const std::string& name, py::object a) -> uint64_t {
    const char* k = kind == table_kind::kChromaCls ? table_kind::kChromaCls : table_kind::kChromaAdjCls;
    return class_array_table(k, name, a);
  });
}
