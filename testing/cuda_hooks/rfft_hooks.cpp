// Test-only module: the real-FFT emitters (kernel texts) and the routing of
// the real FFT driver as pure functions, for the Python tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <string>
#include <vector>

#include "codegen/backend.h"
#include "codegen/radix.h"
#include "codegen/fft/rfft_bluestein.h"
#include "codegen/fft/rfft_bluestein_global.h"
#include "codegen/fft/rfft_mirror2.h"
#include "codegen/fft/rfft_odd_split.h"
#include "codegen/fft/rfft_regs.h"
#include "codegen/fft/rfft_shared.h"
#include "codegen/fft/rfft_split.h"
#include "cuda/raw/real_bluestein.h"
#include "cuda/raw/real_fft.h"
#include "cuda/raw/real_fft_factor.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/raw/fft_route.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;

namespace {

// Gives Python the real-FFT kernel texts, the driver's routing and plans as dictionaries, and one
// timing of the driver itself. Emitters take integers that are cast to the library's enums, and
// most pair a forward and an inverse version behind one flag. The route and plan calls copy the
// C++ result field by field, so a new field stays invisible to the tests until it is added here.
// Only time_record_hit needs a context and device memory.
const codegen::CudaBackend& be() {
  static const codegen::CudaBackend b;
  return b;
}
Dtype dt_of(int d) { return static_cast<Dtype>(d); }

// The default branch names any kind without a case "shared", so a newly added kind would be
// reported as that until it gets its own case.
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
    // Both directions take the same arguments, so a test can build a matching pair by flipping
    // inverse alone.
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
    d["rows_pb"] = r.rpb;  // one real row per transform
    d["block"] = r.block;
    d["shared"] = r.shared;
    d["radices"] = r.radices;
    d["key"] = r.key;
    return d;
  });
  m.def("emit_rfft_shared", [](int n, const std::vector<int>& sched, int dt, int tpf, int rpb, int io, bool full,
                               bool inverse, bool async_load) {
    // async_load reaches only the forward emitter; with inverse set it has no effect.
    return inverse ? codegen::emit_irfft(n, sched, dt_of(dt), tpf, be(), rpb, dt_of(io), full)
                   : codegen::emit_rfft(n, sched, dt_of(dt), tpf, be(), rpb, dt_of(io), full, async_load);
  });
  m.def("emit_rfft_bluestein", [](int N, int M, const std::vector<int>& schedM, int dt, int tpf, int rpb,
                                  bool inverse) {
    return inverse ? codegen::emit_irfft_bluestein(N, M, schedM, dt_of(dt), tpf, be(), rpb)
                   : codegen::emit_rfft_bluestein(N, M, schedM, dt_of(dt), tpf, be(), rpb);
  });
  m.def("emit_rfft_mirror2", [](int M, int m1, int m2, int T, int tpf, int dt, int io) {
    return codegen::emit_rfft_mirror2(M, m1, m2, T, tpf, dt_of(dt), be(), dt_of(io));
  });
  m.def("factor_plan", [](int N, int dt, int64_t cap, int io, bool inverse, bool aligned, bool fused_on) {
    const cuda::RealFactorPlan p = cuda::real_fft_factor_plan(N, dt_of(dt), cap, dt_of(io), inverse, aligned, fused_on);
    py::dict d;
    d["fused"] = p.fused;
    d["m1"] = p.m1;
    d["m2"] = p.m2;
    d["T1"] = p.T1;
    d["T2"] = p.T2;
    d["tpf1"] = p.tpf1;
    d["tpf2"] = p.tpf2;
    d["s1"] = p.s1;
    d["s2"] = p.s2;
    d["key1"] = p.key1;
    d["key2"] = p.key2;
    d["key_split"] = p.key_split;
    d["key_pack"] = p.key_pack;
    return d;
  });
  // All five arguments are named because pybind11 wants names for all of them once one has a
  // default, here half_io.
  m.def("bluestein_plan", [](int N, bool inverse, int dt, int64_t cap, bool half_io) {
    const cuda::RealBluesteinPlan p = cuda::real_bluestein_plan(N, inverse, dt_of(dt), cap, half_io);
    py::dict d;
    d["global"] = p.global;
    d["L"] = p.L;
    d["M"] = p.M;
    d["K"] = p.K;
    d["tpf"] = p.tpf;
    d["shared"] = p.shared;
    d["key"] = p.key;
    d["key_post"] = p.key_post;
    return d;
  }, py::arg("N"), py::arg("inverse"), py::arg("dt"), py::arg("cap"), py::arg("half_io") = false);
  m.def("emit_rbluestein_global", [](int N, int M, int dt, bool inverse, int io) {
    // The tuple holds the text of the pre kernel first and the post kernel second, both for the
    // same N, M and types.
    return py::make_tuple(codegen::emit_rbluestein_gpre(N, M, dt_of(dt), inverse, be(), dt_of(io)),
                          codegen::emit_rbluestein_gpost(N, M, dt_of(dt), inverse, be(), dt_of(io)));
  });
  m.def("real_fft_odd_ok", &cuda::real_fft_odd_ok);
  // Host cost of a launch-record hit of the driver itself (no Python, no
  // argument checks), in ns per call; on the stand-in the launch also runs
  // the kernel, so this is an upper bound.
  m.def("time_record_hit", [](int n, int prec, bool inverse, int B, int iters) {
    // The context has to be current before the two buffers below are allocated.
    cuda::ensure_context(0);
    // Bytes per real value: 8 for prec 2, 2 for prec 0, and 4 for anything else.
    const size_t es = prec == 2 ? 8 : prec == 0 ? 2 : 4;
    // Each row has room for n + 2 complex values, enough for real input or a half spectrum in
    // either direction. With B = 4, n = 8 and 4-byte reals that is 4 * 10 * 2 * 4 = 320 bytes,
    // while four half spectra of 5 complex values need 160. The leading cast makes the product
    // 64-bit, so a large batch does not overflow int.
    cuda::DBuf x(static_cast<size_t>(B) * (n + 2) * 2 * es), y(static_cast<size_t>(B) * (n + 2) * 2 * es);
    auto call = [&] {
      // Half precision has no instantiation of its own here: prec 0 runs the float version with
      // its flag set to true.
      if (prec == 2)
        cuda::real_fft_raw_t<double>(x.p, y.p, B, n, inverse, false, 0, 0);
      else
        cuda::real_fft_raw_t<float>(x.p, y.p, B, n, inverse, prec == 0, 0, 0);
    };
    // The first call does the one-time work outside the clock, so the loop times only repeats with
    // identical arguments.
    call();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < iters; ++i) call();
    const auto t1 = std::chrono::steady_clock::now();
    // iters is the divisor and must be positive.
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / iters;
  });
  m.def("odd_split_radix", &codegen::odd_split_radix);
  m.def("shared_stride", &codegen::rfft_shared_stride);
  m.def("factorize", [](int n) { return codegen::factorize(n); });
  // The return type is spelled out because the two returns differ, None or a tuple, and a lambda
  // cannot deduce a common type.
  m.def("np_regs_schedule", [](int N, int lo, int hi) -> py::object {
    std::vector<int> r;
    int ept = 0;
    // The schedule and ept are filled through references and mean something only on success. A
    // length without a schedule gives None, not an empty list.
    if (!cuda::np_regs_schedule(N, lo, hi, r, ept)) return py::none();
    return py::make_tuple(r, ept);
  });
}
