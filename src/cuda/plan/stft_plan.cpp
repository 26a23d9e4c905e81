/*
 * Holds the settings of one STFT and runs it on device pointers. Each run resolves those settings
 * against the signal length and the device's shared memory into a spec, which picks the staged
 * route or a fused kernel. Memory counting follows the same spec and must list the tables the run
 * takes. Autotuning works by changing the plan's own tuning fields, running and timing the plan,
 * and keeping the fastest pair, so a plan must not be used from elsewhere while it tunes.
 */
#include "cuda/plan/stft_plan.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "codegen/backend.h"
#include "codegen/ops/stft.h"
#include "codegen/radix.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/stft.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/raw/stft_staged.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

using codegen::is_pow2;

// Any other name gives 0, which tuning() reports as "auto".
int core_from(const std::string& c) { return c == "ct" ? 1 : c == "warp" ? 2 : c == "ept16" ? 3 : 0; }

// An unrecognised name falls back to single precision rather than raising.
Dtype dtype_from(const std::string& d) { return d == "fp16" ? Dtype::F16 : d == "fp64" ? Dtype::F64 : Dtype::F32; }

const char* dtype_name(Dtype d) { return d == Dtype::F16 ? "fp16" : d == Dtype::F64 ? "fp64" : "fp32"; }

const char* mode_name(OutMode m) {
  switch (m) {
    case OutMode::Magnitude: return "magnitude";
    case OutMode::Power: return "power";
    case OutMode::DB: return "db";
    default: return "complex";
  }
}

size_t elem_of(Dtype d) { return d == Dtype::F16 ? 2 : d == Dtype::F32 ? 4 : 8; }

// Goes through the checked product, so a huge batch or length is refused instead of wrapping to a
// small buffer size.
size_t mul_bytes(int64_t a, int64_t b) { return checked_size(a, b, "stft", "buffer size"); }

// CUDA events destroyed on every exit.
struct Events {
  std::vector<CUevent> v;
  // Entries start as null, which the destructor skips.
  explicit Events(int n) : v(static_cast<size_t>(n), nullptr) {
    for (auto& ev : v) ORVANE_CHECK(cuEventCreate(&ev, CU_EVENT_DEFAULT));
  }
  // A copy would hold the same handles and destroy each event twice.
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  ~Events() {
    for (CUevent e : v)
      if (e) cuEventDestroy(e);
  }
};

}  // namespace

STFTPlan::STFTPlan(int64_t n_fft, int64_t hop, int64_t win_length, py::object window, bool center,
                   const std::string& output, const std::string& out_dtype, const std::string& dtype,
                   const std::string& device, int64_t ept, int64_t fpb, int64_t tpf, const std::string& core,
                   double eps)
    : n_fft_(codegen::checked_int(n_fft, "STFTPlan: n_fft")),
      hop_(codegen::checked_int(hop, "STFTPlan: hop")),
      center_(center),
      mode_(codegen::outmode_from(output)),
      eps_(eps),
      ept_(codegen::checked_int(ept, "STFTPlan: ept")),
      fpb_(codegen::checked_int(fpb, "STFTPlan: fpb")),
      tpf_(codegen::checked_int(tpf, "STFTPlan: tpf")),
      core_(core_from(core)),
      win_kind_(0),
      dev_id_(0),
      compute_(Dtype::F32),
      out_dtype_(Dtype::F32),
      window_(std::move(window)) {
  if (n_fft_ < 2) throw std::invalid_argument("STFTPlan: n_fft must be at least 2, got " + std::to_string(n_fft_));
  if (n_fft_ >= codegen::kMaxNfft)
    throw std::invalid_argument("STFTPlan: n_fft must be below " + std::to_string(codegen::kMaxNfft) + ", got " +
                                std::to_string(n_fft_));
  if (hop_ < 1) throw std::invalid_argument("STFTPlan: hop must be at least 1, got " + std::to_string(hop_));
  // Zero or a negative win_length means "same as n_fft"; any other value must match it exactly.
  if (win_length > 0 && win_length != n_fft) throw std::invalid_argument("win_length must equal n_fft");
  compute_ = dtype_from(dtype);
  // An empty name means the output uses the compute type.
  out_dtype_ = out_dtype.empty() ? compute_ : dtype_from(out_dtype);
  const auto colon = device.find(':');
  // "cuda:1" gives 1, a name without a colon gives 0, and so does text after the colon that does
  // not start with a number.
  dev_id_ = colon == std::string::npos ? 0 : static_cast<int>(std::strtol(device.c_str() + colon + 1, nullptr, 10));
  // Has to follow the choice of compute_, which it takes as an argument.
  win_kind_ = win_kind_of(window_, compute_);
}

int STFTPlan::validate_frames(int64_t L) const {
  const int pad = center_ ? n_fft_ / 2 : 0;
  return stft_frames_checked(L, n_fft_, hop_, pad, "stft");
}

py::tuple STFTPlan::frames_bins(int64_t L) const { return py::make_tuple(validate_frames(L), n_fft_ / 2 + 1); }

// Turns the plan's settings into the spec for one signal length and frame count. Only power-of-two
// lengths honour the tuning fields; the planner for other lengths is not given them.
Spec STFTPlan::resolve_spec(int L, int nf) const {
  const int pad = center_ ? n_fft_ / 2 : 0;
  const CUdevice dev = ensure_context(dev_id_);
  const int cap = device_smem_cap(dev);
  const bool pow2 = is_pow2(n_fft_);
  auto plan_with = [&](Dtype cd) {
    return pow2 ? codegen::plan(cd, n_fft_, hop_, pad, L, nf, ept_, fpb_, mode_, eps_, tpf_, core_, out_dtype_, cap)
                : codegen::plan_mixed(cd, n_fft_, hop_, pad, L, nf, mode_, eps_, out_dtype_, cap);
  };
  Dtype cd = compute_;
  // Half precision may be computed in single precision instead, but only if that plan's shared
  // memory fits the device. Otherwise the spec stays in half.
  if (cd == Dtype::F16 && codegen::f16_mixed_compute(n_fft_, false)) {
    const Spec trial = plan_with(Dtype::F32);
    if (static_cast<int64_t>(cap) >= trial.shared_bytes64()) cd = Dtype::F32;
  }
  Spec s = plan_with(cd);
  // Changing the core is what moves the run to the staged route, since run_ptr and add_run_need
  // both branch on it.
  if (s.core == Core::Mixed && stft_bluestein_reroute(n_fft_)) s.core = Core::FourStep;
  // The input in device memory keeps the plan's own type even when the arithmetic was raised to
  // single precision above.
  s.in_dtype = compute_;
  s.win_kind = win_kind_;
  return s;
}

// Checks come in a fixed order: length, context, both pointers, then memory, so nothing is built
// for a call that will be refused. No wait is made here; a caller that needs finished output
// synchronises the stream itself.
void STFTPlan::run_ptr(uintptr_t xp, uintptr_t outp, int64_t B, int64_t L, uintptr_t stream) {
  const int nf = validate_frames(L);
  const int len = codegen::checked_int(L, "stft: length");
  // An empty batch returns without looking at the pointers, though a bad length has already been
  // refused.
  if (B <= 0) return;
  const CUdevice dev = ensure_context(dev_id_);
  // Two fp16 signals of 16000 samples need 2 * 16000 * 2 = 64000 readable bytes at xp.
  check_device_ptr(xp, mul_bytes(mul_bytes(B, L), static_cast<int64_t>(elem_of(compute_))), elem_of(compute_), dev_id_,
                   "stft: x_ptr");
  check_device_ptr(outp,
                   mul_bytes(mul_bytes(mul_bytes(B, nf), n_fft_ / 2 + 1),
                             static_cast<int64_t>(stft_out_elem(mode_, out_dtype_))),
                   stft_out_elem(mode_, out_dtype_), dev_id_, "stft: out_ptr");
  const Spec s = resolve_spec(len, nf);
  RunNeed need("STFTPlan.run_ptr");
  add_run_need(need, s, B, nf);
  // The plan may sit on a device other than 0, so the check is made on the context made current
  // above.
  need.check_current();
  const bool f64 = compute_ == Dtype::F64;
  // Half-precision plans use the single-precision table here, and the staged route takes it as it
  // is.
  const CUdeviceptr dwin = f64 ? window_table_for<double>(window_, n_fft_, false)
                               : window_table_for<float>(window_, n_fft_, false);
  if (s.core == Core::FourStep) {
    const Dtype in_io = compute_ == Dtype::F16 ? Dtype::F16 : compute_;
    if (f64)
      stft_staged_t<double>(xp, outp, B, L, nf, s, dwin, dev_id_, stream, in_io, out_dtype_);
    else
      stft_staged_t<float>(xp, outp, B, L, nf, s, dwin, dev_id_, stream, in_io, out_dtype_);
    return;
  }
  // Only arithmetic done in half needs the half-precision window; fp16 input computed in single
  // precision keeps dwin.
  const CUdeviceptr win = s.dtype == Dtype::F16 ? window_table_for<float>(window_, n_fft_, true) : dwin;
  const CUdeviceptr dtw = f64 ? stft_lut<double>(n_fft_) : stft_lut<float>(n_fft_);
  // Built from the resolved spec rather than the requested tuning, so requests that resolve alike
  // share a kernel. The device number is included to keep kernels of different devices apart.
  std::string key = "plan_stft_" + std::to_string(n_fft_) + "_" + std::to_string(hop_) + "_" +
                    std::to_string(static_cast<int>(s.dtype)) + "_" + std::to_string(static_cast<int>(s.in_dtype)) +
                    "_" + std::to_string(static_cast<int>(out_dtype_)) + "_" + std::to_string(static_cast<int>(mode_)) +
                    "_" + std::to_string(win_kind_) + "_" + std::to_string(s.pad) + "_" + std::to_string(s.ept) + "_" +
                    std::to_string(s.fpb) + "_" + std::to_string(s.tpf) + "_" + std::to_string(static_cast<int>(s.core)) +
                    "_d" + std::to_string(dev_id_);
  if (mode_ == OutMode::DB) key += "_e" + eps_key(eps_);
  stft_fused_launch(s, key, dev, xp, outp, dtw, win, nf, len, B, reinterpret_cast<CUstream>(stream));
}

// Mirrors the table choices of run_ptr: a table added there has to be counted here as well, or the
// check passes on too small a sum.
void STFTPlan::add_run_need(RunNeed& need, const Spec& s, int64_t B, int nf) const {
  const bool f64 = compute_ == Dtype::F64;
  auto window = [&](bool half) {
    if (f64)
      window_table_need<double>(need.device, window_, n_fft_, half);
    else
      window_table_need<float>(need.device, window_, n_fft_, half);
  };
  window(false);
  if (s.core == Core::FourStep) {
    need.staged(stft_staged_scratch("STFTPlan", s.odd_frames, n_fft_, B, nf, f64, dev_id_), false);
  } else {
    // Counted on top of the single-precision window, because run_ptr fetches both for a
    // half-precision kernel.
    if (s.dtype == Dtype::F16) window(true);
    stft_lut_need(need.device, n_fft_, f64);
  }
}

void STFTPlan::set_tuning(int64_t ept, int64_t fpb, int64_t tpf, const std::string& core) {
  // All three values are narrowed before any field is written, so one that is out of range leaves
  // the old tuning whole.
  const int e = codegen::checked_int(ept, "STFTPlan: ept");
  const int f = codegen::checked_int(fpb, "STFTPlan: fpb");
  const int t = codegen::checked_int(tpf, "STFTPlan: tpf");
  ept_ = e;
  fpb_ = f;
  tpf_ = t;
  core_ = core_from(core);
}

// Gives the values as requested, with zeros and "auto" left in, whereas config() gives what they
// resolve to.
py::dict STFTPlan::tuning() const {
  py::dict d;
  d["ept"] = ept_;
  d["fpb"] = fpb_;
  d["tpf"] = tpf_;
  d["core"] = core_ == 1 ? "ct" : core_ == 2 ? "warp" : core_ == 3 ? "ept16" : "auto";
  return d;
}

py::dict STFTPlan::config() const {
  const Spec s = resolve_spec(8 * n_fft_ > 0 ? codegen::checked_int(8LL * n_fft_, "stft: length") : 0, 1000);
  py::dict d;
  d["n_fft"] = n_fft_;
  d["hop"] = hop_;
  d["center"] = center_;
  d["ept"] = s.ept;
  d["fpb"] = s.fpb;
  d["tpf"] = s.tpf;
  d["core"] = s.core == Core::Mixed ? "mixed" : s.core == Core::Ept16 ? "ept16" : s.core == Core::Warp ? "warp" : "ct";
  d["compute"] = dtype_name(compute_);
  d["out_dtype"] = dtype_name(out_dtype_);
  d["output"] = mode_name(mode_);
  return d;
}

// Generates the kernel text for a signal of L samples without compiling or launching it.
std::string STFTPlan::source(int64_t L) const {
  const int nf = validate_frames(L);
  const Spec s = resolve_spec(codegen::checked_int(L, "stft: length"), nf);
  return codegen::emit_stft(s);
}

size_t STFTPlan::l2_flush_size() const {
  const CUdevice dev = ensure_context(dev_id_);
  // Starts at zero, so a failed query also ends in the fallback of 64 * 1024 * 1024 bytes.
  int l2 = 0;
  cuDeviceGetAttribute(&l2, CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE, dev);
  return l2 > 0 ? static_cast<size_t>(l2) : size_t{67108864};
}

// Allocates the block once and keeps it for later tunings. It must run before measure or time_run,
// which use the block without checking for it.
void STFTPlan::ensure_l2_flush() {
  if (l2_flush_) return;
  l2_flush_bytes_ = l2_flush_size();
  l2_flush_ = std::make_unique<DBuf>(l2_flush_bytes_, nullptr);
}

// Returns the fastest of n runs in milliseconds, each timed on the device by a pair of events on
// the null stream.
float STFTPlan::measure(uintptr_t xp, uintptr_t out, int64_t B, int64_t L, int n) {
  // Refused here because a negative count would become a huge size in the event vectors.
  if (n < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  if (n == 0) {
    ORVANE_CHECK(cuStreamSynchronize(nullptr));
    // With no runs the answer is larger than any real time, so a caller's minimum ignores it.
    return 1e30f;
  }
  Events se(n), ee(n);
  for (int i = 0; i < n; ++i) {
    // Overwriting a block as large as the L2 cache pushes the signal and tables out of it, so each
    // run starts from similar cache contents. The fill is queued before the start event and is not
    // part of the time.
    ORVANE_CHECK(cuMemsetD8Async(l2_flush_->p, 0, l2_flush_bytes_, nullptr));
    ORVANE_CHECK(cuEventRecord(se.v[i], nullptr));
    run_ptr(xp, out, B, L, 0);
    ORVANE_CHECK(cuEventRecord(ee.v[i], nullptr));
  }
  // Elapsed times can be read only once both events of a pair have completed.
  ORVANE_CHECK(cuStreamSynchronize(nullptr));
  float fastest = 1e30f;
  for (int i = 0; i < n; ++i) {
    float ms = 0;
    ORVANE_CHECK(cuEventElapsedTime(&ms, se.v[i], ee.v[i]));
    if (ms < fastest) fastest = ms;
  }
  return fastest;
}

float STFTPlan::time_run(uintptr_t xp, uintptr_t out, int64_t B, int64_t L, int iters, int warmup) {
  // An untimed first run gets kernel compilation and table building out of the way.
  run_ptr(xp, out, B, L, 0);
  ORVANE_CHECK(cuStreamSynchronize(nullptr));
  const float t_warm = measure(xp, out, B, L, warmup > 1 ? warmup : 1);
  int n = iters;
  if (t_warm > 0) {
    // Aims at about 25 ms of runs, at most iters and at least one. At 0.5 ms a run that is 50, cut
    // to 10 if iters is 10; at 40 ms the division gives 0, which is raised to 1.
    n = static_cast<int>(25.0f / t_warm);
    if (n > iters) n = iters;
    if (n < 1) n = 1;
  }
  // These extra fills are queued ahead of the first start event, so they add to the wait but not
  // to the measured time.
  for (int i = 0; i < 100; ++i) ORVANE_CHECK(cuMemsetD8Async(l2_flush_->p, 0, l2_flush_bytes_, nullptr));
  const float t_meas = measure(xp, out, B, L, n);
  return t_meas < t_warm ? t_meas : t_warm;
}

namespace {

// The tunings autotune_ptr times.
constexpr int kTrialEpts[] = {8, 16};
// With two ept values this makes 8 trials up to n_fft 512 and 6 above it.
std::vector<int> trial_fpbs(int n_fft) {
  std::vector<int> fpbs{1, 2, 4};
  if (n_fft <= 512) fpbs.push_back(8);
  return fpbs;
}

}  // namespace

void STFTPlan::autotune_ptr(uintptr_t xp, int64_t B, int64_t L, int64_t iters, int64_t warmup) {
  const int nf = validate_frames(L);
  ensure_context(dev_id_);
  // The output the trials write is the plan's own: refused before it is
  // allocated when the device cannot give it.
  RunNeed need("STFTPlan.autotune_ptr");
  need.device.add("trial output (batch, n_fft / 2 + 1, frames) =", {B, n_fft_ / 2 + 1, nf},
                  stft_out_elem(mode_, out_dtype_));
  // A block kept from an earlier tuning is already held, so it is not counted again.
  if (!l2_flush_) need.device.add("L2 flush block (bytes) =", {static_cast<int64_t>(l2_flush_size())}, 1);
  // Every trial's run is a step: its tables stay, its scratch goes back to
  // the pool before the next trial takes its own.
  const int len = codegen::checked_int(L, "stft: length");
  // resolve_spec reads the tuning from the plan's fields, so the counting loop has to overwrite
  // them and put them back.
  const int saved_ept = ept_, saved_fpb = fpb_, saved_tpf = tpf_, saved_core = core_;
  for (int ept : kTrialEpts)
    for (int fpb : trial_fpbs(n_fft_)) {
      ept_ = ept, fpb_ = fpb, tpf_ = 0, core_ = 0;
      RunNeed trial = need.step();
      add_run_need(trial, resolve_spec(len, nf), B, nf);
      need.end_step(trial);
    }
  // Restored before the check, so a refusal for lack of memory leaves the caller's tuning in
  // place.
  ept_ = saved_ept, fpb_ = saved_fpb, tpf_ = saved_tpf, core_ = saved_core;
  need.check_current();
  const size_t bytes = mul_bytes(mul_bytes(mul_bytes(B < 0 ? 0 : B, n_fft_ / 2 + 1), nf),
                                 static_cast<int64_t>(stft_out_elem(mode_, out_dtype_)));
  // One output block serves every trial; its contents are overwritten each time and dropped on
  // return.
  DBuf scratch(bytes, nullptr);
  ensure_l2_flush();
  float best = 1e30f;
  // If no trial beats the starting time, the ept and fpb from before the call are kept.
  int best_ept = ept_, best_fpb = fpb_;
  // 32-bit counts in the timing step.
  const int it = codegen::checked_int(iters, "STFTPlan: iters"), wu = codegen::checked_int(warmup, "STFTPlan: warmup");
  // For lengths that are not powers of two the tuning does not reach the planner, so these trials
  // resolve to the same spec.
  for (int ept : kTrialEpts) {
    for (int fpb : trial_fpbs(n_fft_)) {
      ept_ = ept;
      fpb_ = fpb;
      tpf_ = 0;
      core_ = 0;
      const float t = time_run(xp, scratch.p, B, L, it, wu);
      // The comparison is strict, so on a tie the earlier trial, with the smaller values, wins.
      if (t < best) {
        best = t;
        best_ept = ept;
        best_fpb = fpb;
      }
    }
  }
  ept_ = best_ept;
  fpb_ = best_fpb;
  // The winner was timed with tpf and core left to the planner, so they are stored that way,
  // replacing any values the caller had set.
  tpf_ = 0;
  core_ = 0;
}

}  // namespace orvane::cuda
