/*
 * Validates an inverse STFT call on device pointers, then runs it as two fused kernels or hands it
 * to the staged route. Argument checks come first, then the context, the pointer checks, the route
 * choice and a tally of device memory, which is checked before the device window table is
 * requested. On the fused route one kernel turns the spectrogram into an intermediate buffer and a
 * second normalises that buffer into the output, so both must go to the same stream in that order.
 * The staged route shares the length helpers and the normalise launcher.
 */
#include "cuda/raw/istft.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "codegen/backend.h"
#include "codegen/ops/istft.h"
#include "codegen/radix.h"
#include "cuda/check.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/frame_routes.h"
#include "cuda/raw/istft_staged.h"
#include "cuda/raw/staged_scratch.h"
#include "cuda/tables.h"
#include "cuda/tables_window.h"
#include "dsp/memo_key.h"

namespace orvane::cuda {

using codegen::Core;
using codegen::Dtype;
using codegen::OutMode;
using codegen::Spec;

namespace {

size_t mul_bytes(int64_t a, int64_t b) { return checked_size(a, b, "istft", "buffer size"); }

// Process-wide memo of (window, n_fft, hop) combinations that passed the hop
// and NOLA checks, shared by both precisions.
std::unordered_map<uint64_t, bool>& nola_memo() {
  // Lookups and inserts in istft_raw_t hold g_mu, which any new user of this map must do too. An
  // entry's presence is what counts; the bool is not read.
  static std::unordered_map<uint64_t, bool> m;
  return m;
}

// The lowest and highest element offsets of a strided (B, nb, nf) array.
// The raw pointers against the extents the call touches: the spectrogram
// span its strides reach, B rows of L output samples.
void check_pointers(uintptr_t zp, uintptr_t yp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
                    int64_t L, size_t el, int dev_id) {
  // A spectrogram element is a complex pair, hence 2 * el, while the output is real and takes el
  // per sample.
  check_strided_ptr(zp, B, nb, nf, sb, sk, st, 2 * el, dev_id, "istft: z_ptr");
  check_device_ptr(yp, mul_bytes(mul_bytes(B, L), static_cast<int64_t>(el)), el, dev_id, "istft: y_ptr");
}

}  // namespace

// The cast precedes the product so that long signals are computed in 64 bits. Five frames at hop
// 256 with n_fft 1024 give 4 * 256 + 1024 = 2048.
int64_t istft_full_len(int nf, int hop, int n_fft) {
  return (static_cast<int64_t>(nf) - 1) * hop + n_fft;
}

// Without an explicit length, centred framing has n_fft/2 samples cut from both ends: a full
// length of 2048 with n_fft 1024 leaves 1024. One centred frame of even n_fft leaves 0, so callers
// must test the result before launching.
int64_t istft_row_len(int nf, int hop, int n_fft, bool center, int64_t length) {
  if (length >= 1) return length;
  const int64_t pad = center ? n_fft / 2 : 0;
  return istft_full_len(nf, hop, n_fft) - 2 * pad;
}

void istft_check_hop(int n_fft, int hop) {
  if (hop < 1 || hop > n_fft) throw std::invalid_argument("istft: hop must be in [1, n_fft]");
}

// Each output sample is later divided by the squared window values that overlap it, and these
// repeat with period hop, so checking offsets 0 to hop - 1 covers the steady part of the signal. A
// window of four ones at hop 2 sums to 2 at both offsets; a periodic Hann window at hop n_fft has
// only its zero first sample at offset 0 and is refused.
template <class T>
void istft_check_nola(const std::vector<T>& w, int n_fft, int hop) {
  // This must precede the loop: with a hop of 0 the loop body would not run and the combination
  // would pass.
  istft_check_hop(n_fft, hop);
  for (int p = 0; p < hop; ++p) {
    double sum = 0.0;
    for (int k = p; k < n_fft; k += hop) sum += static_cast<double>(w[k]) * static_cast<double>(w[k]);
    // The negated comparison also refuses a NaN sum, which sum <= 1e-11 would let through.
    if (!(sum > 1e-11)) throw std::invalid_argument("istft: window/hop combination violates NOLA");
  }
}

void istft_normalize_launch(CUfunction fn, CUdeviceptr yraw, uintptr_t yp, CUdeviceptr win, int64_t L, int pad,
                            int nf, int64_t full_len, int64_t B, CUstream stream) {
  // A block covers 256 samples of a row, rounded up: 1000 samples take 4 blocks.
  const int64_t gx = (L + 255) / 256;
  if (gx > 0x7fffffffLL) throw std::invalid_argument("istft: length exceeds the grid");
  CUdeviceptr y = static_cast<CUdeviceptr>(yp);
  long long Ll = L, ol = full_len;
  int p = pad, n = nf;
  // Grid rows restart at 0 in every launch, so row0 carries the slice's first row: 70000 rows run
  // as 65535 and then 4465.
  for (int64_t r0 = 0; r0 < B; r0 += kMaxGridY) {
    long long row0 = r0;
    const unsigned rr = static_cast<unsigned>(std::min<int64_t>(kMaxGridY, B - r0));
    void* args[] = {&yraw, &y, &win, &Ll, &p, &n, &ol, &row0};
    launch(fn, static_cast<unsigned>(gx), rr, 0, args, "istft_normalize", stream);
  }
}

template <class T>
void istft_raw_t(uintptr_t zp, uintptr_t yp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
                 int n_fft, int hop, bool center, int64_t length, const py::object& wobj, bool half_io,
                 int deterministic, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const Dtype io = half_io ? Dtype::F16 : dt;
  if (n_fft < 2) throw std::invalid_argument("istft: n_fft must be at least 2, got " + std::to_string(n_fft));
  if (nb != n_fft / 2 + 1) throw std::invalid_argument("istft: bins must be n_fft/2+1");
  // Precision is left out of the key, so a pass in float also serves double. Hop is part of it,
  // which lets a memo hit skip the hop range check as well.
  const uint64_t key = hash_mix(hash_mix(hash_mix(0x31, window_id(wobj)), static_cast<uint64_t>(int64_t{n_fft})),
                                static_cast<uint64_t>(int64_t{hop}));
  bool seen = false;
  {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    seen = nola_memo().count(key) != 0;
  }
  if (!seen) {
    // The check runs outside the lock. Two threads may both do it for a new key, and the second
    // emplace then changes nothing. A refused combination throws before the insert, so it is
    // checked again on the next call.
    istft_check_nola(cached_window_samples<T>(wobj, n_fft), n_fft, hop);
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    nola_memo().emplace(key, true);
  }
  if (nf < 1) throw std::invalid_argument("istft: frames must be at least 1, got " + std::to_string(nf));
  // Empty batches return only after the arguments are validated, so a bad hop or window is
  // reported even when there is nothing to compute.
  if (B <= 0) return;
  const int64_t L = istft_row_len(nf, hop, n_fft, center, length);
  if (L <= 0) return;
  const CUdevice dev = ensure_context(dev_id);
  check_pointers(zp, yp, B, nb, nf, sb, sk, st, L, io == Dtype::F16 ? 2 : sizeof(T), dev_id);
  Spec s;
  s.dtype = dt;
  s.n_fft = n_fft;
  s.hop = hop;
  s.n_frames = nf;
  s.ept = 8;
  s.tpf = 32;
  s.fpb = 1;
  s.mel_pow = 2;
  s.eps = 1e-10;
  s.out_mode = OutMode::Complex;
  s.core = Core::CooleyTukey;
  s.in_dtype = s.out_dtype = io;
  s.win_kind = win_kind_of(wobj, dt);
  s.deterministic = deterministic != 0;
  const int64_t need = codegen::istft_frames_shared_bytes(n_fft, dt);
  const bool staged = istft_takes_staged(n_fft, dt, device_smem_cap(dev), true);
  const int64_t full_len = istft_full_len(nf, hop, n_fft);
  // The window table and, on the staged route, the scratch, or the twiddles
  // and the overlap-add rows: counted before any is allocated.
  RunNeed mem("istft");
  window_table_need<T>(mem.device, wobj, n_fft, false);
  if (staged) {
    mem.staged(istft_staged_scratch("istft", n_fft, B, nf, sizeof(T) == 8, dev_id), false);
  } else {
    // The size here must match the allocation of draw further down. With B = 2, 5 frames, hop 256
    // and n_fft 1024, the deterministic layout keeps frames apart and takes 2 * 5 * 1024 = 10240
    // samples; overlap-add takes 2 * 2048 = 4096.
    istft_lut_need(mem.device, n_fft, sizeof(T) == 8);
    if (s.deterministic)
      mem.device.add("frames (batch, frames, n_fft) =", {B, nf, n_fft}, sizeof(T));
    else
      mem.device.add("overlap-add (batch, (frames - 1) * hop + n_fft) =", {B, full_len}, sizeof(T));
  }
  mem.check_current();
  const CUdeviceptr dwin = window_table_for<T>(wobj, n_fft, false);
  if (staged) {
    istft_staged_raw_t<T>(zp, yp, B, nf, sb, sk, st, s, center, length, dwin, dev_id, stream, io);
    return;
  }
  static const codegen::CudaBackend be;
  // Both kernels share this key and differ by entry name. A setting that changes the generated
  // source must appear in it, or a cached kernel built for other settings would be returned.
  const std::string rkey = "raw_istft_" + std::to_string(n_fft) + "_" + std::to_string(hop) + "_" +
                           std::to_string(static_cast<int>(dt)) + "_" + std::to_string(static_cast<int>(io)) + "_" +
                           std::to_string(s.win_kind) + "_" + std::to_string(deterministic) + "_8_32_1_0_d" +
                           std::to_string(dev_id);
  CUfunction ffn = cached_fn(rkey, dev, [&] { return codegen::emit_istft_frames_any(s, be); }, "istft_frames");
  CUfunction nfn = cached_fn(rkey, dev, [&] { return codegen::emit_istft_normalize(s, be); }, "istft_normalize");
  const int pad = center ? n_fft / 2 : 0;
  CUdeviceptr tw = istft_lut<T>(n_fft);
  CUstream cs = reinterpret_cast<CUstream>(stream);
  const size_t raw_elems = s.deterministic ? mul_bytes(mul_bytes(B, nf), n_fft) : mul_bytes(B, full_len);
  DBuf draw(mul_bytes(static_cast<int64_t>(raw_elems), sizeof(T)), cs);
  // Overlapping frames accumulate in these rows, so they must start at zero. The clear is queued
  // on the same stream and therefore runs before the frames kernel.
  if (!s.deterministic) ORVANE_CHECK(cuMemsetD8Async(draw.p, 0, raw_elems * sizeof(T), cs));
  require_smem(static_cast<size_t>(need), dev, "istft: n_fft");
  const unsigned gx = static_cast<unsigned>(nf);
  const unsigned gy = B > 0xffffffffLL ? 0xffffffffu : static_cast<unsigned>(B);
  CUdeviceptr z = static_cast<CUdeviceptr>(zp), yr = draw.p, wn = dwin;
  int n = nf;
  long long ol = full_len, a = sb, b = sk, c = st;
  void* args[] = {&z, &yr, &wn, &tw, &n, &ol, &a, &b, &c};
  launch(ffn, gx, gy, static_cast<unsigned>(codegen::istft_frames_tpf(n_fft)), static_cast<unsigned>(need), args,
         "istft_frames", cs);
  istft_normalize_launch(nfn, draw.p, yp, dwin, L, pad, nf, full_len, B, cs);
}

void istft_raw(uintptr_t zp, uintptr_t yp, int64_t B, int nb, int nf, long long sb, long long sk, long long st,
               int n_fft, int hop, bool center, int64_t length, const py::object& w, int prec, int deterministic,
               int dev_id, uintptr_t stream) {
  const bool f64 = prec == 2, half = prec == 0;
  if (f64)
    istft_raw_t<double>(zp, yp, B, nb, nf, sb, sk, st, n_fft, hop, center, length, w, false, deterministic, dev_id,
                        stream);
  else
    istft_raw_t<float>(zp, yp, B, nb, nf, sb, sk, st, n_fft, hop, center, length, w, half, deterministic, dev_id,
                       stream);
}

template void istft_check_nola<float>(const std::vector<float>&, int, int);
template void istft_check_nola<double>(const std::vector<double>&, int, int);
template void istft_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, int, long long, long long, long long, int, int,
                                 bool, int64_t, const py::object&, bool, int, int, uintptr_t);
template void istft_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, int, long long, long long, long long, int, int,
                                  bool, int64_t, const py::object&, bool, int, int, uintptr_t);

}  // namespace orvane::cuda
