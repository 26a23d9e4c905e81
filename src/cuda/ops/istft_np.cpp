/*
 * Turns a batch of complex spectra back into signals. The arguments and the window are checked,
 * the output length is settled and memory is counted before one of two routes fills the device
 * output buffer. The staged route does so in one call; the other launches a frames kernel into a
 * zeroed overlap-add buffer, then a normalising kernel that writes the samples asked for. Both
 * routes read the spectra through the same base pointer and strides.
 */
#include "cuda/ops/istft_np.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <complex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bindings/strided_arg.h"
#include "codegen/backend.h"
#include "codegen/ops/istft.h"
#include "codegen/spec.h"
#include "core/numpy_util.h"
#include "cuda/array_arg.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/istft.h"
#include "cuda/raw/istft_staged.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"

namespace orvane::cuda {

using codegen::Dtype;
using codegen::Spec;

template <class T>
py::object istft_t(const py::object& Zo, const py::object& window, int n_fft, int hop, bool center, int64_t length) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  using C = std::complex<T>;
  cpu::StridedArg<C, NamedArray<C>> Z(Zo, {"istft: Z"});
  if (Z.ndim() != 3) throw std::invalid_argument("expected a 3-D (batch, frames, bins) array");
  if (n_fft < 2) throw std::invalid_argument("istft: n_fft must be at least 2, got " + std::to_string(n_fft));
  const int64_t B = Z.shape(0), NF64 = Z.shape(1), bins = Z.shape(2);
  if (bins != n_fft / 2 + 1) throw std::invalid_argument("istft: bins must be n_fft/2+1");
  const int NF = codegen::checked_int(NF64, "istft: frames");
  istft_check_hop(n_fft, hop);
  const int pad = center ? n_fft / 2 : 0;
  const int64_t out_len = istft_full_len(NF, hop, n_fft);
  // A length of zero or less asks for the natural one, with the centring pad dropped at both ends.
  // For n_fft 1024, hop 256 and 5 centred frames, out_len is 4 * 256 + 1024 = 2048 and the default
  // is 2048 - 2 * 512 = 1024.
  if (length <= 0) length = out_len - 2 * pad;
  // A longer request may reach into the tail pad but not past the overlap-add buffer: in that
  // example 1600 is cut to 2048 - 512 = 1536.
  const int64_t L = std::max<int64_t>(0, std::min<int64_t>(length, out_len - pad));
  RunNeed need("istft_run");
  need.result("result (batch, length) =", {B, L}, sizeof(T)).window(n_fft, sizeof(T));
  need.device.add("spectra (span of Z) =", {std::min<int64_t>(Z.span().len, B * NF * bins)}, sizeof(C));
  // The host count is checked here because the window samples, built next, already take host
  // memory.
  need.host.check();
  const std::vector<T>& w = cached_window_samples<T>(window, n_fft);
  istft_check_nola(w, n_fft, hop);
  // The window has been checked by now, so an empty input is held to the same window rules as a
  // full one.
  if (B == 0 || NF == 0 || L == 0) return cpu::pooled_array<T>({B, NF == 0 ? 0 : L});
  // Frames too long for one block's shared memory: batched inverse FFTs.
  const bool staged = istft_takes_staged(n_fft, dt, device_smem_cap(ensure_context(0)), false);
  if (staged) {
    need.staged(istft_staged_scratch("istft_run", n_fft, B, NF, sizeof(T) == 8, 0), false);
  } else {
    need.device.add("overlap-add (batch, (frames - 1) * hop + n_fft) =", {B, out_len}, sizeof(T));
    need.twiddles(istft_twiddle_count(n_fft, sizeof(T) == 8), sizeof(C));
  }
  const CUdevice dev = need.check();
  Spec s;
  s.dtype = s.in_dtype = s.out_dtype = dt;
  s.n_fft = n_fft;
  s.hop = hop;
  s.pad = 256;
  s.n_frames = NF;
  s.ept = 8;
  s.tpf = 32;
  s.fpb = 1;
  s.mel_pow = 2;
  s.eps = 1e-10;
  s.win_kind = win_kind_of(window, dt);
  s.deterministic = false;
  DBuf dwin = upload(w.data(), w.size());
  // The spectra go up as the one span of memory they occupy and the kernels
  // read them through their strides, so a transposed or reversed view costs
  // no host-side copy; a view that would leave most of its span unused is
  // packed first.
  auto span = Z.span();
  // Example: taking every second frame spans just under twice the values used and goes up as it
  // is, while every fourth spans nearly four times as many and is packed. The span is read again
  // because packing changes it.
  if (span.len > 2 * B * NF * bins) {
    Z.to_c_order();
    span = Z.span();
  }
  DBuf dz = upload(Z.data() + span.lo, static_cast<size_t>(span.len));
  // The kernels index from element (0, 0, 0), which is not the lowest address when a stride is
  // negative. With 5 frames reversed at a stride of -513, span.lo is -2052, so the base lies 2052
  // elements into the upload.
  const CUdeviceptr zp = dz.p + static_cast<CUdeviceptr>(-span.lo) * sizeof(C);
  // Read only after the possible packing, since that replaces the strides. The order is batch,
  // bins, frames, unlike the array's axes.
  const long long sb = Z.stride(0), sk = Z.stride(2), st = Z.stride(1);
  const size_t ybytes = static_cast<size_t>(B) * static_cast<size_t>(L) * sizeof(T);
  DBuf dy(ybytes);
  if (staged) {
    istft_staged_raw_t<T>(zp, dy.p, B, NF, sb, sk, st, s, center, L, dwin.p, 0, 0, dt);
  } else {
    static const codegen::CudaBackend be;
    const std::string key = "np_istft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                            std::to_string(static_cast<int>(dt)) + "_" + std::to_string(s.win_kind);
    // Both kernels share one key and are told apart by their entry names.
    CUfunction ffn = cached_fn(key, dev, [&] { return codegen::emit_istft_frames_any(s, be); }, "istft_frames");
    CUfunction nfn = cached_fn(key, dev, [&] { return codegen::emit_istft_normalize(s, be); }, "istft_normalize");
    const std::vector<C> tw = istft_host_twiddles<T>(n_fft);
    DBuf dtw = upload(tw.data(), tw.size());
    const size_t raw = static_cast<size_t>(B) * static_cast<size_t>(out_len) * sizeof(T);
    DBuf draw(raw);
    // Frames are summed into this buffer, so it has to start at zero.
    ORVANE_CHECK(cuMemsetD8(draw.p, 0, raw));
    const int64_t shared = codegen::istft_frames_shared_bytes(n_fft, dt);
    require_smem(static_cast<size_t>(shared), dev, "istft: n_fft");
    const unsigned gx = static_cast<unsigned>(NF);
    // A plain cast would wrap, turning 2^32 rows into 0, so the count is held at the largest
    // 32-bit value.
    const unsigned gy = B > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(B);
    CUdeviceptr z = zp, yr = draw.p, wp = dwin.p, tp = dtw.p;
    int n = NF;
    long long ol = out_len, a = sb, b = sk, c = st;
    void* args[] = {&z, &yr, &wp, &tp, &n, &ol, &a, &b, &c};
    launch(ffn, gx, gy, static_cast<unsigned>(codegen::istft_frames_tpf(n_fft)), static_cast<unsigned>(shared), args,
           "istft_frames", nullptr);
    istft_normalize_launch(nfn, draw.p, dy.p, dwin.p, L, pad, NF, out_len, B, nullptr);
  }
  py::array_t<T> out = cpu::pooled_array<T>({B, L});
  ORVANE_CHECK(cuMemcpyDtoH(out.mutable_data(), dy.p, ybytes));
  return std::move(out);
}

py::object istft_np(const py::object& Z, const py::object& window, int n_fft, int hop, bool center, int64_t length) {
  if (cpu::wants_double(Z)) return istft_t<double>(Z, window, n_fft, hop, center, length);
  return istft_t<float>(Z, window, n_fft, hop, center, length);
}

// The header only declares the template, so both precisions are instantiated here for other
// callers to link against.
template py::object istft_t<float>(const py::object&, const py::object&, int, int, bool, int64_t);
template py::object istft_t<double>(const py::object&, const py::object&, int, int, bool, int64_t);

}  // namespace orvane::cuda
