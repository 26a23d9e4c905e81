// Entry of the _cuda extension module: docstring, then the functions in their
// fixed registration order, then the plan classes.  Nothing touches the
// driver, NVRTC or the environment at import.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/fft_np.h"
#include "cuda/adjoint/cqt_adjoint.h"
#include "cuda/adjoint/istft_adjoint.h"
#include "cuda/adjoint/mel_adjoint.h"
#include "cuda/adjoint/stft_adjoint.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/fft_plan.h"
#include "cuda/nvrtc_dl.h"
#include "cuda/ops/fft_run.h"
#include "cuda/ops/cepstra_np.h"
#include "cuda/ops/conv_np.h"
#include "cuda/ops/cqt_np.h"
#include "cuda/ops/istft_np.h"
#include "cuda/ops/mel_np.h"
#include "cuda/ops/stft_np.h"
#include "cuda/plan/stft_plan.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/cepstra.h"
#include "cuda/raw/conv.h"
#include "cuda/raw/cqt.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/istft.h"
#include "cuda/raw/mel.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/stft.h"
#include "orvane_cuda/device_call.h"

namespace py = pybind11;

namespace orvane::cuda {

// The host FFT runs: the CPU engine compiled into this module, no device.
py::object cpu_fft_np(const py::array& x, bool inverse, const py::object& out) {
  // Python has no say in the "cpu_" argument; it is fixed here and in the two functions below.
  return cpu::fft_np(x, inverse, out, "cpu_");
}
py::object cpu_rfft_np(const py::array& x) { return cpu::rfft_np(x, "cpu_"); }
py::object cpu_irfft_np(const py::array& X, int n) { return cpu::irfft_np(X, n, "cpu_"); }

}  // namespace orvane::cuda

PYBIND11_MODULE(_cuda, m) {
  using namespace orvane::cuda;
  m.doc() = "orvane CUDA runtime for numpy arrays (driver API + NVRTC)";
  m.def("abi_version", [] { return 1; });
  m.def("available", &cuda_available);
  // The library pointer stays in C++ and Python sees just whether there is one. The lambda defers
  // the load attempt to the call, which keeps the import free of it.
  m.def("nvrtc_available", [] { return orvane::nvrtc_dl::try_load() != nullptr; });
  m.def("nvrtc_version", [] {
    // Both start at zero, so a part that version() does not write is reported as 0.
    int major = 0, minor = 0;
    orvane::nvrtc_dl::version(major, minor);
    return py::make_tuple(major, minor);
  });
  // A constant built into the module; neither the driver nor NVRTC is asked.
  m.def("cuda_build_version", [] { return 12090; });
  // device_call takes the argument types from the function pointer, so a changed C++ signature
  // changes what Python may pass. The py::arg names are matched by position: pybind11 rejects a
  // wrong count at compile time, but two swapped names build without complaint. The same holds for
  // the registrations below.
  m.def("fft_run", device_call(&fft_np), py::arg("x"), py::arg("inverse"));
  // raw_call finds the device and stream by position, not by name. With eight arguments here,
  // index 6 is dev and index 7 is stream, so a new parameter must go before that pair. The wrapped
  // drivers return void, hence Python gets None. Neither of the two has a default in this binding.
  m.def("fft_raw", raw_call("fft", &fft_raw), py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"), py::arg("inverse"),
        py::arg("prec"), py::arg("dev"), py::arg("stream"));
  m.def("real_fft_raw", raw_call("real_fft", &real_fft_raw), py::arg("x"), py::arg("out"), py::arg("B"), py::arg("N"), py::arg("inverse"),
        py::arg("prec"), py::arg("dev"), py::arg("stream"));
  // The lambda hides the third C++ parameter, which is fixed at 0, and gives f64 a default that a
  // plain function pointer would not carry.
  m.def("real_fft_odd_ok", [](int n, bool f64) { return real_fft_odd_ok(n, f64, 0); }, py::arg("n"),
        py::arg("f64") = false);
  m.def("real_fft_bluestein_ok", &real_fft_bluestein_ok, py::arg("n"));
  // The host FFTs are bound without device_call, so they open no pool scope and have no stream to
  // check.
  m.def("cpu_fft", &cpu_fft_np, py::arg("x"), py::arg("inverse"), py::arg("out") = py::none());
  m.def("cpu_rfft", &cpu_rfft_np, py::arg("x"));
  m.def("cpu_irfft", &cpu_irfft_np, py::arg("X"), py::arg("n"));
  // Bound directly, so draining does not itself run inside a PoolCallScope.
  m.def("drain_pool", &dev_pool_drain);
  // eps may be left out here, but stft_raw below has no default for it and its callers must pass
  // one.
  m.def("stft_run", device_call(&stft_np), py::arg("y"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("output"), py::arg("eps") = 1e-10);
  // The default length of -1 is handed on unchanged; interpreting it is left to istft_np.
  m.def("istft_run", device_call(&istft_np), py::arg("Z"), py::arg("window"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("length") = -1);
  m.def("mel_run", device_call(&mel_np), py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("power"), py::arg("output"), py::arg("eps") = 1e-10);
  // Leaving out both device and stream still runs the check, with stream 0 against device 0. Of
  // the thirteen arguments these are indices 11 and 12.
  m.def("stft_raw", raw_call("stft", &stft_raw), py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("output"), py::arg("eps"), py::arg("window"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  // deterministic sits before device to keep the (device, stream) ending that raw_call relies on.
  // A fifteenth positional value therefore sets deterministic, not the device; passing these by
  // keyword avoids the mix-up.
  m.def("istft_raw", raw_call("istft", &istft_raw), py::arg("z_ptr"), py::arg("y_ptr"), py::arg("batch"), py::arg("bins"),
        py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"), py::arg("stride_frame"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("window"), py::arg("prec"),
        py::arg("deterministic") = 0, py::arg("device") = 0, py::arg("stream") = 0);
  // The order differs from mel_run: there window comes before fb, while here fb follows length and
  // window comes after eps. Positional arguments cannot be carried over from one to the other.
  m.def("mel_raw", raw_call("mel", &mel_raw), py::arg("x_ptr"), py::arg("mel_ptr"), py::arg("batch"), py::arg("length"), py::arg("fb"),
        py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("power"), py::arg("output"), py::arg("eps"),
        py::arg("window"), py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  // Takes m_ptr with its frames and n_in, and has no window, fb or hop, whereas cepstra_run
  // accepts y together with all three. The two are not interchangeable entry points for the same
  // input.
  m.def("cepstra_raw", raw_call("cepstra", &cepstra_raw), py::arg("m_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("frames"),
        py::arg("n_in"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"), py::arg("prec"),
        py::arg("device") = 0, py::arg("stream") = 0);
  // The caller supplies plan_key along with octaves and taps; the binding passes all of them
  // through and does not check that they belong together.
  m.def("cqt_raw", raw_call("cqt", &cqt_raw), py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
        py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("plan_key"), py::arg("n_bins"),
        py::arg("frames"), py::arg("output"), py::arg("eps"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
  // Compared with cqt_raw this adds classes and n_chroma and drops output and eps, so the
  // positions after taps no longer line up.
  m.def("chroma_raw", raw_call("chroma", &chroma_raw), py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
        py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("classes"), py::arg("plan_key"),
        py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
  m.def("cepstra_run", device_call(&cepstra_np), py::arg("y"), py::arg("window"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("n_out"), py::arg("lifter"), py::arg("top_db"), py::arg("eps") = 1e-10);
  m.def("cqt_run", device_call(&cqt_np), py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
        py::arg("plan_key"), py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps") = 1e-10);
  m.def("chroma_run", device_call(&chroma_np), py::arg("y"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
        py::arg("classes"), py::arg("plan_key"), py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"));
  // The two inputs have separate row counts, rows and rows_b. conv_run has neither, as it is given
  // arrays in place of pointers.
  m.def("conv_raw", raw_call("conv", &conv_raw), py::arg("a_ptr"), py::arg("b_ptr"), py::arg("y_ptr"), py::arg("rows"),
        py::arg("rows_b"), py::arg("n"), py::arg("m"), py::arg("nf"), py::arg("start"), py::arg("outlen"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def("conv_run", device_call(&conv_np), py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"), py::arg("outlen"));
  // Same argument list as conv_raw. Real and complex are separate functions here, while
  // conv_bwd_raw below selects between them with its cplx argument.
  m.def("conv_cplx_raw", raw_call("conv_cplx", &conv_cplx_raw), py::arg("a_ptr"), py::arg("b_ptr"), py::arg("y_ptr"), py::arg("rows"),
        py::arg("rows_b"), py::arg("n"), py::arg("m"), py::arg("nf"), py::arg("start"), py::arg("outlen"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def("conv_cplx_run", device_call(&conv_cplx_np), py::arg("a"), py::arg("b"), py::arg("nf"), py::arg("start"),
        py::arg("outlen"));
  // The pointers come as x_ptr, g_ptr, gx_ptr, as in chroma_adjoint_raw. The STFT mode and mel
  // adjoints put g_ptr before x_ptr, so keywords are the safer way to call any of them.
  m.def("cqt_adjoint_raw", raw_call("cqt_adjoint", &cqt_adjoint_raw), py::arg("x_ptr"), py::arg("g_ptr"), py::arg("gx_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"), py::arg("plan_key"),
        py::arg("n_bins"), py::arg("frames"), py::arg("output"), py::arg("eps"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
  // Takes x_ptr, window and fb, which cepstra_raw does not: the argument list matches the chain
  // that starts at the signal, as in cepstra_run.
  m.def("cepstra_adjoint_raw", raw_call("cepstra_adjoint", &cepstra_adjoint_raw), py::arg("gc_ptr"), py::arg("x_ptr"), py::arg("gx_ptr"),
        py::arg("batch"), py::arg("length"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("n_out"), py::arg("lifter"), py::arg("top_db"), py::arg("eps"), py::arg("window"), py::arg("prec"),
        py::arg("deterministic") = 0, py::arg("device") = 0, py::arg("stream") = 0);
  m.def("chroma_adjoint_raw", raw_call("chroma_adjoint", &chroma_adjoint_raw), py::arg("x_ptr"), py::arg("g_ptr"), py::arg("gx_ptr"),
        py::arg("batch"), py::arg("length"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
        py::arg("classes"), py::arg("plan_key"), py::arg("n_bins"), py::arg("n_chroma"), py::arg("frames"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  m.def("conv_bwd_raw", raw_call("conv_bwd", &conv_bwd_raw), py::arg("gy_ptr"), py::arg("w_ptr"), py::arg("out_ptr"), py::arg("rows"),
        py::arg("rows_w"), py::arg("len_g"), py::arg("len_w"), py::arg("nf"), py::arg("off"), py::arg("sl_start"),
        py::arg("sl_len"), py::arg("sum_rows"), py::arg("cplx"), py::arg("prec"), py::arg("device") = 0,
        py::arg("stream") = 0);
  // Has no x_ptr, output or eps, since the adjoint of a linear transform does not depend on the
  // input it is taken at. stft_adjoint_mode_raw below takes all three.
  m.def("stft_adjoint_raw", raw_call("stft_adjoint", &stft_adjoint_raw), py::arg("g_ptr"), py::arg("gx_ptr"), py::arg("batch"), py::arg("bins"),
        py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"), py::arg("stride_frame"), py::arg("n_fft"),
        py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("window"), py::arg("prec"),
        py::arg("deterministic") = 0, py::arg("device") = 0, py::arg("stream") = 0);
  m.def("stft_adjoint_mode_raw", raw_call("stft_adjoint_mode", &stft_adjoint_mode_raw), py::arg("g_ptr"), py::arg("x_ptr"), py::arg("gx_ptr"),
        py::arg("batch"), py::arg("bins"), py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"),
        py::arg("stride_frame"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"),
        py::arg("output"), py::arg("eps"), py::arg("window"), py::arg("prec"), py::arg("deterministic") = 0,
        py::arg("device") = 0, py::arg("stream") = 0);
  // The three strides let the caller describe how g_ptr is laid out, as in the STFT adjoints;
  // raw_call checks none of them, just the stream.
  m.def("mel_adjoint_raw", raw_call("mel_adjoint", &mel_adjoint_raw), py::arg("g_ptr"), py::arg("x_ptr"), py::arg("gx_ptr"), py::arg("batch"),
        py::arg("n_mels"), py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"), py::arg("stride_frame"),
        py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("length"), py::arg("power"),
        py::arg("output"), py::arg("eps"), py::arg("window"), py::arg("prec"), py::arg("deterministic") = 0,
        py::arg("device") = 0, py::arg("stream") = 0);
  // Unlike istft_raw this has no deterministic argument, so the eleventh positional value is the
  // device.
  m.def("istft_adjoint_raw", raw_call("istft_adjoint", &istft_adjoint_raw), py::arg("gy_ptr"), py::arg("gz_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("frames"), py::arg("window"),
        py::arg("prec"), py::arg("device") = 0, py::arg("stream") = 0);
  // The init types must stay in the constructor's order; output, out_dtype, dtype and device are
  // all strings, so swapping their names would still compile. run_ptr passes "stft" as op, so its
  // last argument is checked as a stream against the plan's own device. autotune_ptr passes no op,
  // because its last argument is warmup, and gets the pool scope alone. The constructor and the
  // remaining methods are bound without either.
  py::class_<STFTPlan>(m, "STFTPlan")
      .def(py::init<int64_t, int64_t, int64_t, py::object, bool, const std::string&, const std::string&,
                    const std::string&, const std::string&, int64_t, int64_t, int64_t, const std::string&, double>(),
           py::arg("n_fft"), py::arg("hop"), py::arg("win_length"), py::arg("window"), py::arg("center"),
           py::arg("output"), py::arg("out_dtype"), py::arg("dtype"), py::arg("device"), py::arg("ept"),
           py::arg("fpb"), py::arg("tpf"), py::arg("core"), py::arg("eps"))
      .def("frames_bins", &STFTPlan::frames_bins, py::arg("length"))
      .def("run_ptr", plan_call(&STFTPlan::run_ptr, "stft"), py::arg("x_ptr"), py::arg("out_ptr"), py::arg("batch"), py::arg("length"),
           py::arg("stream") = 0)
      .def("autotune_ptr", plan_call(&STFTPlan::autotune_ptr), py::arg("x_ptr"), py::arg("batch"), py::arg("length"),
           py::arg("iters") = 50, py::arg("warmup") = 10)
      .def("set_tuning", &STFTPlan::set_tuning, py::arg("ept"), py::arg("fpb"), py::arg("tpf"), py::arg("core"))
      .def("config", &STFTPlan::config)
      .def("tuning", &STFTPlan::tuning)
      .def("source", &STFTPlan::source, py::arg("length"));
  // run_ptr is checked like the STFT plan's, but its stream has no default and must be given. n is
  // a C++ long, which is 32 bits wide on Windows, so pybind11 refuses larger values there.
  py::class_<FFTPlan>(m, "FFTPlan")
      .def(py::init<long, bool, const std::string&>(), py::arg("n"), py::arg("real"), py::arg("device") = "cuda")
      .def("run_ptr", plan_call(&FFTPlan::run_ptr, "fft"), py::arg("x"), py::arg("out"), py::arg("B"), py::arg("inverse"),
           py::arg("prec"), py::arg("stream"))
      .def("bins", &FFTPlan::bins)
      .def("config", &FFTPlan::config);
}
