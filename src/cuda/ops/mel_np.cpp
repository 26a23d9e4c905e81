/*
 * Computes mel spectrograms by sending signals, window samples and a compressed filter bank to the
 * device and running either one fused kernel or the staged route. The route is planned first,
 * because it decides which scratch or twiddle tables are counted; uploads begin only after the
 * full memory check. Both routes write the same frame-by-frame layout, which is copied into the
 * result without reordering. The signal's type sets the precision of the whole run.
 */
#include "cuda/ops/mel_np.h"

#include <complex>
#include <stdexcept>
#include <vector>

#include "codegen/backend.h"
#include "codegen/ops/mel.h"
#include "codegen/spec.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/mel.h"
#include "cuda/raw/mel_staged.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"
#include "dsp/frames.h"
#include "dsp/mel_csr.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

// One upload of a host vector; an empty one still gets a block.
template <class V>
DBuf upload_vec(const V& v) {
  // A bank without stored weights has an empty weight list, and the kernel still needs a device
  // pointer for that argument.
  if (v.empty()) return DBuf(1);
  return upload(v.data(), v.size());
}

// The run's own fused kernel (route key "np_mel_..."), with its twiddles
// uploaded for the call: B rows of x into nf frames of n_mels bands at m.
template <class T>
void mel_fused_np(const Spec& s, int64_t shared, CUdevice dev, CUdeviceptr x, CUdeviceptr m, CUdeviceptr w,
                  CUdeviceptr lo, CUdeviceptr off, CUdeviceptr fw, int nf, int len, int64_t B) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  // The key has to name each setting that changes the generated source, or a cached kernel built
  // for other settings would be launched.
  std::string key = "np_mel_" + std::to_string(s.n_fft) + "_" + std::to_string(s.hop) + "_" +
                    std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(s.out_mode)) + "_" +
                    std::to_string(s.n_mels) + "_" + std::to_string(s.mel_pow) + "_" + std::to_string(s.win_kind) +
                    "_" + std::to_string(s.pad) + "_" + std::to_string(s.fpb);
  // The floor eps matters to the key only for decibel output, so runs in the other modes share one
  // kernel whatever their eps.
  if (s.out_mode == OutMode::DB) key += "_e" + eps_key(s.eps);
  static const codegen::CudaBackend be;
  CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_mel_any(s, be); }, "orvane_mel");
  const std::vector<std::complex<T>> tw = stft_host_twiddles<T>(s.n_fft);
  DBuf dtw = upload(tw.data(), tw.size());
  require_smem(static_cast<size_t>(shared), dev, "mel: n_fft");
  // Rounds up so that a partly filled last block is still launched: 10 frames at 4 per block give
  // (10 + 3) / 4 = 3 blocks. The sum is taken in 64 bits because nf may be close to the int limit.
  const int64_t gx = (static_cast<int64_t>(nf) + s.fpb - 1) / s.fpb;
  // Held at the 32-bit maximum, since a cast of a larger row count would wrap to a small grid.
  const unsigned gy = B > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(B);
  CUdeviceptr t = dtw.p;
  int n = nf, l = len;
  // Holds addresses of locals and parameters in the order of the kernel's own parameter list; a
  // change to one needs the same change to the other.
  void* args[] = {&x, &m, &t, &w, &lo, &off, &fw, &n, &l};
  launch(fn, static_cast<unsigned>(gx), gy, static_cast<unsigned>(s.block()), static_cast<unsigned>(shared), args,
         "orvane_mel", nullptr);
}

}  // namespace

template <class T>
py::object mel_t(const py::object& yo, const py::object& wobj, const cpu::RealArrayT<double>& fb, int n_fft, int hop,
                 bool center, double power, const std::string& output, double eps) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  auto y = array_arg<cpu::RealArrayT<T>>(yo, "mel: y");
  if (y.ndim() != 2) throw std::invalid_argument("expected a 2-D (batch, samples) array");
  const int64_t B = y.shape(0), L = y.shape(1);
  const int n_mels = codegen::checked_int(fb.shape(0), "mel: n_mels");
  if (fb.shape(1) != n_fft / 2 + 1) throw std::invalid_argument("mel: filterbank bins != n_fft/2+1");
  const OutMode mode = mel_output_mode(output);
  if (n_fft < 2) throw std::invalid_argument("mel: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int pad = center ? n_fft / 2 : 0;
  const int nf = stft_frames_checked(L, n_fft, hop, pad, "mel");
  const int len = codegen::checked_int(L, "mel: length");
  // The frame count and length are checked before this return, so an empty batch with a bad hop or
  // length is refused like a full one.
  if (B == 0 || n_mels == 0) return cpu::pooled_array_fmajor<T>({B, n_mels, nf});
  RunNeed need("mel_run");
  need.result("result (batch, n_mels, frames) =", {B, n_mels, nf}, sizeof(T)).signals(B, L, sizeof(T));
  need.window(n_fft, sizeof(T));
  // Checked once before the compressed bank and the window are built on the host, and again with
  // them and the device items below.
  need.host.check();
  // The fused kernel wherever one frame fits, whatever its frame transform.
  MelRoute route = mel_route(dt, dt, n_fft, hop, pad, len, nf, mode, eps, n_mels, mel_bin_power(power),
                             device_smem_cap(ensure_context(0)), false);
  // The filter bank's compressed rows, uploaded for the call.
  const MelCsr<T> csr = build_mel_csr<T>(fb.data(), n_mels, n_fft / 2 + 1);
  // The number of stored weights is known only once the bank is compressed, so these items are
  // added late. For 128 bands there are 128 starts and 129 offsets, 257 ints in all.
  need.both("mel band starts and offsets (2 n_mels + 1) =", {static_cast<int64_t>(csr.lo.size() + csr.off.size())}, sizeof(int));
  need.both("mel weights (stored weights) =", {static_cast<int64_t>(csr.w.size())}, sizeof(T));
  if (route.staged)
    need.staged(mel_staged_scratch("mel_run", n_fft, B, nf, sizeof(T) == 8, 0), true);
  else
    need.twiddles(stft_twiddle_count(n_fft, sizeof(T) == 8), 2 * sizeof(T));
  const CUdevice dev = need.check();
  // A reference, so the window kind set next reaches both routes through route.s.
  Spec& s = route.s;
  s.win_kind = win_kind_of(wobj, dt);
  const std::vector<T>& ws = cached_window_samples<T>(wobj, n_fft);
  DBuf dwin = upload(ws.data(), ws.size());
  DBuf dlo = upload_vec(csr.lo), doff = upload_vec(csr.off), dw = upload_vec(csr.w);
  DBuf dx = upload(y.data(), static_cast<size_t>(B) * static_cast<size_t>(L));
  // Each factor is widened first, so the product is not formed in 32 bits.
  const size_t out_bytes = static_cast<size_t>(B) * static_cast<size_t>(nf) * static_cast<size_t>(n_mels) * sizeof(T);
  DBuf dout(out_bytes);
  // The host result is allocated before the launch, so a failure to get it comes before any kernel
  // work.
  py::array_t<T> out = cpu::pooled_array_fmajor<T>({B, n_mels, nf});
  if (route.staged)
    mel_staged_raw_t<T>(dx.p, dout.p, B, L, nf, s, power, n_mels, dwin.p, dlo.p, doff.p, dw.p, 0, 0, dt);
  else
    mel_fused_np<T>(s, route.shared, dev, dx.p, dout.p, dwin.p, dlo.p, doff.p, dw.p, nf, len, B);
  // The result's strides already describe frame-by-frame storage, so one flat copy is enough. With
  // 128 float32 bands, neighbouring bands are 4 bytes apart and neighbouring frames 512.
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dout.p, out_bytes));
  return std::move(out);
}

py::object mel_np(const py::object& y, const py::object& w, const py::object& fb, int n_fft, int hop, bool center,
                  double power, const std::string& output, double eps) {
  // The bank is read in double for either precision and narrowed, if at all, when its rows are
  // compressed.
  auto bank = array_arg<cpu::RealArrayT<double>>(fb, "mel: fb");
  if (cpu::wants_double(y)) return mel_t<double>(y, w, bank, n_fft, hop, center, power, output, eps);
  return mel_t<float>(y, w, bank, n_fft, hop, center, power, output, eps);
}

// Both precisions are instantiated here because the header holds only the template's declaration.
template py::object mel_t<float>(const py::object&, const py::object&, const cpu::RealArrayT<double>&, int, int, bool,
                                 double, const std::string&, double);
template py::object mel_t<double>(const py::object&, const py::object&, const cpu::RealArrayT<double>&, int, int,
                                  bool, double, const std::string&, double);

}  // namespace orvane::cuda
