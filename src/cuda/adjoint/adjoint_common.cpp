/*
 * Holds the argument checks, byte arithmetic, kernel plan and padded-grid buffer that the gradient
 * drivers share. The deterministic flag placed in the plan by adjoint_spec decides both the layout
 * that adjoint_alloc_graw allocates and the one that adjoint_add_fused_need counts, so the two
 * must change together. A driver counts its need, allocates the raw gradient, lets a frame kernel
 * fill it and then cuts the signal out of it with adjoint_crop_launch.
 */
#include "cuda/adjoint/adjoint_common.h"

#include <stdexcept>

#include "codegen/ops/stft_adjoint.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_ptr.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"

namespace orvane::cuda {

using codegen::Dtype;

void adjoint_refuse_half(bool half_io) {
  if (half_io)
    throw std::invalid_argument("adjoint: half gradients compute in f32 - upcast the tensors (see _interop.py)");
}

codegen::Spec adjoint_spec(Dtype dt, int n_fft, int hop, int nf, const py::object& wobj, bool deterministic) {
  codegen::Spec s;
  s.dtype = dt;
  s.n_fft = n_fft;
  s.hop = hop;
  // Padding and signal length stay zero in the plan; adjoint_crop_launch hands both to its kernel
  // as run-time arguments.
  s.pad = 0;
  s.sig_len = 0;
  s.n_frames = nf;
  s.ept = 8;
  s.tpf = 32;
  s.fpb = 1;
  s.n_mels = 0;
  s.mel_pow = 2;
  s.out_mode = codegen::OutMode::Complex;
  s.eps = 1e-10;
  s.use_lut = false;
  s.lut_global = false;
  s.core = codegen::Core::CooleyTukey;
  s.in_dtype = s.out_dtype = dt;
  s.odd_frames = false;
  s.win_kind = win_kind_of(wobj, dt);
  s.deterministic = deterministic;
  return s;
}

int64_t adjoint_mul(int64_t a, int64_t b, const char* what) {
  // The cast back to int64_t lets a result serve as an operand of the next checked product.
  return static_cast<int64_t>(checked_size(a, b, what, "buffer size"));
}

void adjoint_check_frames(const char* what, int n_fft, int hop, int nb, int nf) {
  const std::string w(what);
  if (n_fft < 2) throw std::invalid_argument(w + ": n_fft must be at least 2, got " + std::to_string(n_fft));
  // The division rounds down: n_fft = 8 needs 5 bins, n_fft = 7 needs 4.
  if (nb != n_fft / 2 + 1) throw std::invalid_argument(w + ": bins must be n_fft/2+1");
  if (hop < 1) throw std::invalid_argument(w + ": hop must be >= 1, got " + std::to_string(hop));
  if (nf < 1) throw std::invalid_argument(w + ": frames must be at least 1, got " + std::to_string(nf));
}

void adjoint_check_geometry(const char* what, int n_fft, int hop, int nb, int nf, int64_t L, bool center) {
  adjoint_check_frames(what, n_fft, hop, nb, nf);
  const std::string w(what);
  codegen::checked_int(L, (w + ": length").c_str());
  if (L < 1) throw std::invalid_argument(w + ": length must be at least 1");
  // With n_fft = 8 the pad is 4, so L = 4 is refused and L = 5 passes: the farthest reflected
  // index is then 4, the last sample.
  if (center && L <= n_fft / 2)
    throw std::invalid_argument(w + ": signal length must exceed pad for reflect padding");
}

bool adjoint_fused_fits(CUdevice dev, int n_fft, Dtype dt, int extra) {
  return device_smem_cap(dev) >= codegen::adjoint_shared_bytes(n_fft, dt, extra) && !bluestein_gpu_gate(n_fft);
}

void adjoint_check_batch(int64_t B, const char* kernel) {
  if (B > kMaxGridY) throw std::runtime_error(std::string(kernel) + ": batch exceeds grid.y limit");
}

template <class T>
DBuf adjoint_alloc_graw(const codegen::Spec& s, int64_t B, int nf, int64_t out_len, CUstream stream) {
  // For B = 2, nf = 3, n_fft = 8 and hop = 2 the slots take 2 * 3 * 8 = 48 values, the overlapped
  // rows 2 * 12 = 24.
  const int64_t elems = s.deterministic ? adjoint_mul(adjoint_mul(B, nf, "stft_adjoint"), s.n_fft, "stft_adjoint")
                                        : adjoint_mul(B, out_len, "stft_adjoint");
  const size_t raw_elems = static_cast<size_t>(elems), esz = sizeof(T);
  DBuf graw(static_cast<size_t>(adjoint_mul(elems, sizeof(T), "stft_adjoint")), stream);
  // Overlapping frames accumulate in this buffer, so it has to start at zero; slots are written
  // whole and need no fill.
  if (!s.deterministic) ORVANE_CHECK(cuMemsetD8Async(graw.p, 0, raw_elems * esz, (CUstream)stream));
  return graw;
}

void adjoint_crop_launch(CUfunction fn, CUdeviceptr graw, uintptr_t gxp, int64_t L, int pad, int nf,
                         int64_t out_len, int64_t B, CUstream stream) {
  CUdeviceptr gx = static_cast<CUdeviceptr>(gxp);
  int l = static_cast<int>(L), p = pad, n = nf;
  long long ol = out_len;
  void* args[] = {&graw, &gx, &l, &p, &n, &ol};
  // One grid row per batch row and no slicing, so B must already be within the grid limit. L =
  // 1025 gives 5 blocks across.
  launch(fn, static_cast<unsigned>((L + 255) / 256), static_cast<unsigned>(B), 0, args, "stft_adjoint_crop", stream);
}

template <class T>
void adjoint_add_fused_need(RunNeed& need, const codegen::Spec& s, int64_t B, int nf, const py::object& wobj) {
  // The row length is widened to 64 bits before the multiplication, so many frames with a large
  // hop cannot wrap an int.
  if (s.deterministic)
    need.device.add("frame gradients", {B, nf, s.n_fft}, sizeof(T));
  else
    need.device.add("overlap-add gradient", {B, (static_cast<int64_t>(nf) - 1) * s.hop + s.n_fft}, sizeof(T));
  window_table_need<T>(need.device, wobj, s.n_fft, false);
  adjoint_lut_need(need.device, s.n_fft, sizeof(T) == 8);
}

// The template bodies live in this source file, so other units can link only the precisions
// instantiated here.
template DBuf adjoint_alloc_graw<float>(const codegen::Spec&, int64_t, int, int64_t, CUstream);
template DBuf adjoint_alloc_graw<double>(const codegen::Spec&, int64_t, int, int64_t, CUstream);
template void adjoint_add_fused_need<float>(RunNeed&, const codegen::Spec&, int64_t, int, const py::object&);
template void adjoint_add_fused_need<double>(RunNeed&, const codegen::Spec&, int64_t, int, const py::object&);

}  // namespace orvane::cuda
