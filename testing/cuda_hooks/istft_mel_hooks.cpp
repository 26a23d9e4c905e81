// Test-only module: the kernel texts of the inverse STFT and mel families
// and the plans behind them, for the Python tests that compile them with the
// real NVRTC and run them on the stand-in.
#include <pybind11/pybind11.h>

#include <string>

#include "codegen/backend.h"
#include "codegen/fft/istft_pack.h"
#include "codegen/ops/istft.h"
#include "codegen/ops/mel.h"
#include "codegen/spec.h"

namespace py = pybind11;
using namespace orvane;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// Builds kernel texts for the inverse STFT steps and the mel kernel without launching anything.
// The pack, gather and window-scale emitters take their sizes directly, while the frames and
// normalize emitters read a Spec filled by istft_spec. The mel path gets its Spec from a planner,
// completes it, and returns text and launch shape together so that the two agree.
const codegen::CudaBackend& be() {
  static const codegen::CudaBackend b;
  return b;
}
Dtype dt_of(int d) { return static_cast<Dtype>(d); }

// Sets only the fields listed here and leaves the rest of the Spec at its defaults, as no planner
// runs on this path.
Spec istft_spec(int n_fft, int hop, int dt, int in_dt, int out_dt, int win_kind, bool det) {
  Spec s;
  s.dtype = dt_of(dt);
  s.in_dtype = dt_of(in_dt);
  s.out_dtype = dt_of(out_dt);
  s.n_fft = n_fft;
  s.hop = hop;
  s.win_kind = win_kind;
  s.deterministic = det;
  return s;
}

}  // namespace

PYBIND11_MODULE(_istft_mel_hooks, m) {
  m.def("pack_source", [](int N, int dt, int io) { return codegen::emit_istft_pack(N, 256, dt_of(dt), be(), dt_of(io)); });
  m.def("gather_source",
        [](int N, int dt, int io) { return codegen::emit_istft_gather(N, 256, dt_of(dt), be(), dt_of(io)); });
  m.def("wscale_source", [](int n_fft, int dt) { return codegen::emit_win_scale(n_fft, 256, dt_of(dt), be()); });
  m.def("frames_source", [](int n_fft, int hop, int dt, int in_dt, int win_kind, bool det) {
    // The working type dt is passed a second time as the output type, so this kernel writes frames
    // in the precision it computes in.
    return codegen::emit_istft_frames_any(istft_spec(n_fft, hop, dt, in_dt, dt, win_kind, det), be());
  });
  m.def("normalize_source", [](int n_fft, int hop, int dt, int in_dt, int out_dt, int win_kind, bool det) {
    return codegen::emit_istft_normalize(istft_spec(n_fft, hop, dt, in_dt, out_dt, win_kind, det), be());
  });
  m.def("frames_shared_bytes", [](int n_fft, int dt) { return codegen::istft_frames_shared_bytes(n_fft, dt_of(dt)); });
  m.def("frames_tpf", &codegen::istft_frames_tpf);
  // The fused mel kernel of a plan: its text and launch shape.
  m.def("mel_kernel", [](int n_fft, int hop, int pad, int sig_len, int nf, int dt, int in_dt, int out_dt, int mode,
                         double eps, int n_mels, int mel_pow, int win_kind, int core_override, int fpb) {
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992
    // and takes the mixed planner. That planner receives neither fpb nor core_override, so both
    // are ignored there.
    const bool pow2 = (n_fft & (n_fft - 1)) == 0;
    Spec s = pow2 ? codegen::plan(dt_of(dt), n_fft, hop, pad, sig_len, nf, 0, fpb, static_cast<OutMode>(mode), eps,
                                  0, core_override, dt_of(dt), 0)
                  : codegen::plan_mixed(dt_of(dt), n_fft, hop, pad, sig_len, nf, static_cast<OutMode>(mode), eps,
                                        dt_of(dt), 0);
    // These fields are not planner arguments. They must be in place before the emitter and the
    // shared-size call below, which both read s.
    s.in_dtype = dt_of(in_dt);
    s.out_dtype = dt_of(out_dt);
    s.n_mels = n_mels;
    s.mel_pow = mel_pow;
    s.win_kind = win_kind;
    py::dict d;
    d["source"] = codegen::emit_mel_any(s, be());
    d["shared"] = codegen::mel_shared_bytes(s);
    d["block"] = s.block();
    // Read back from the plan, so it can be compared with the fpb requested.
    d["fpb"] = s.fpb;
    d["core"] = static_cast<int>(s.core);
    d["grid_x"] = s.grid_x();
    d["use_lut"] = s.use_lut;
    d["lut_global"] = s.lut_global;
    return d;
  });
}
