/*
 * Runs batches of complex transforms of length N on device memory, queued on the caller's stream.
 * fft_raw checks sizes and pointers and counts the memory; fft_raw_t then stages the buffers,
 * hands some lengths to the Bluestein or four-step code, and otherwise launches one generated
 * kernel. What that launch needs is kept as an FFTLaunch in a per-thread map, so a later call with
 * the same key skips the route choice and the table lookup. A path that has queued work must end
 * in Staged::finish, which brings a pooled output back to the caller.
 */
#include "cuda/raw/fft_raw.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "codegen/backend.h"
#include "codegen/fft/mixed_kernel.h"
#include "codegen/fft/stockham.h"
#include "codegen/fft/ept_kernel.h"
#include "codegen/fft/reg_kernel.h"
#include "codegen/radix.h"
#include "cuda/check.h"
#include "cuda/ops/run_need.h"
#include "cuda/raw/fft_work.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/bluestein_raw.h"
#include "cuda/raw/fft_route.h"
#include "cuda/raw/four_step_raw.h"
#include "cuda/raw/gen_count.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

std::atomic<uint64_t>& fft_generator_calls() {
  static std::atomic<uint64_t> n{0};
  return n;
}

namespace {

// Counts calls that missed the memo and reached the route choice; a route with memo unset is
// counted again on each call.
std::atomic<uint64_t> g_routed{0};

// One map per thread and per precision, so lookups take no lock, but a record made on one thread
// is not seen by another.
template <typename T>
std::unordered_map<uint64_t, FFTLaunch>& fast_map() {
  thread_local std::unordered_map<uint64_t, FFTLaunch> m = [] {
    std::unordered_map<uint64_t, FFTLaunch> x;
    x.max_load_factor(1.0f);
    return x;
  }();
  return m;
}

// The caller's buffers as the kernels see them.  Every kernel family takes
// x == y through its in-place variant, and row pointers aligned to one
// element; an input that only partly overlaps the output, or a pointer off
// the element boundary, goes through a pooled block first (the output is
// then written to one and copied back).
// Which of the two goes through a pooled block.
struct Copies {
  bool in, out;
};
// The ranges are half-open, so adjacent buffers do not overlap. With 128 bytes, x = 1024 and out =
// 1088 overlap: only the input is copied, and the kernel writes straight to out.
Copies staged_copies(uintptr_t xp, uintptr_t outp, size_t nbytes, size_t elem) {
  const bool overlap = xp < outp + nbytes && outp < xp + nbytes;
  return {(overlap && xp != outp) || xp % elem != 0 || (xp == outp && outp % elem != 0), outp % elem != 0};
}

// The pooled blocks live as long as this object. When x == out is off the element boundary both
// sides are staged in separate blocks, so the kernel then runs out of place.
struct Staged {
  CUdeviceptr x, y;
  std::optional<DBuf> in, out;
  uintptr_t user_out;
  size_t bytes;
  CUstream s;
  Staged(uintptr_t xp, uintptr_t outp, size_t nbytes, size_t elem, CUstream st)
      : x(xp), y(outp), user_out(outp), bytes(nbytes), s(st) {
    const Copies c = staged_copies(xp, outp, nbytes, elem);
    if (c.in) {
      in.emplace(bytes, s);
      ORVANE_CHECK(cuMemcpyDtoDAsync(in->p, xp, bytes, s));
      x = in->p;
    }
    if (c.out) {
      out.emplace(bytes, s);
      y = out->p;
    }
  }
  bool in_place() const { return x == y; }
  // 16, 8 or 4: the alignment both row pointers share.
  int align() const {
    // OR keeps a low bit set in either pointer, so the less aligned one decides: endings 0x0 and
    // 0x8 give v = 8 and the answer 8.
    const uint64_t v = (x | y) & 15u;
    return v == 0 ? 16 : (v & 7u) == 0 ? 8 : 4;
  }
  // Call this after the kernel is queued on s, so that the copy back follows it in stream order;
  // the destructor does not do it.
  void finish() {
    if (out) ORVANE_CHECK(cuMemcpyDtoDAsync(user_out, out->p, bytes, s));
  }
};

// Rounds the block count up: 5 rows at 2 per block launch 3 blocks, and nrows tells the kernel the
// real count. The narrowing to int relies on the callers' INT32_MAX check.
void launch_record(const FFTLaunch& r, CUdeviceptr x, CUdeviceptr y, int64_t B, CUstream s) {
  CUdeviceptr tw = r.tw;
  int nrows = static_cast<int>(B);
  void* args[] = {&x, &y, &tw, &nrows};
  launch(r.fn, static_cast<unsigned>((B + r.rpb - 1) / r.rpb), 1, r.block, r.shared, args, "orvane_fft", s);
}

}  // namespace

uint64_t fft_routed_calls() { return g_routed.load(); }

std::string fft_kernel_source(const FftRoute& r, int N, bool inverse, bool in_place, int align) {
  // One backend per kernel family, as each family's dialect could differ.
  static const codegen::CudaBackend be_mixed, be_ept, be_ept3, be_pair, be_regs;
  switch (r.kind) {
    case FftKind::Ept:
      return codegen::emit_fft_ept(N, r.ept, r.dt, be_ept, inverse, r.rpb, r.io, in_place);
    case FftKind::Ept3:
      return codegen::emit_fft_ept3(N, r.ept, r.dt, be_ept3, inverse, r.rpb, r.io, in_place);
    case FftKind::Pair:
      // Pair fixes half I/O and passes neither inverse nor r.rpb; fft_raw_t launches it at two
      // rows per block.
      return codegen::emit_fft_regs(N, r.radices, Dtype::F16, be_pair, false, 1, N, Dtype::F16, r.ept, true, true,
                                    in_place);
    case FftKind::Regs:
      return codegen::emit_fft_regs(N, r.radices, r.dtc, be_regs, inverse, r.rpb, N, r.io, r.ept, r.split, false,
                                    in_place);
    case FftKind::Mixed:
      return codegen::emit_mixed_fft(N, codegen::factorize(N), r.dt, r.tpf, be_mixed, inverse, r.rpb, r.io, align,
                                     in_place);
    default:
      // FourStep and Bluestein end here; fft_raw_t deals with both before it asks for source.
      throw std::logic_error("fft: no single kernel on this route");
  }
}

template <typename T>
void fft_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, bool half_io, int dev_id,
               uintptr_t stream) {
  if (B <= 0 || N <= 0) return;
  if (B > INT32_MAX) throw std::invalid_argument("fft: batch exceeds 2147483647 rows");
  constexpr bool dbl = sizeof(T) == 8;
  constexpr Dtype dt = dbl ? Dtype::F64 : Dtype::F32;
  const Dtype io = half_io ? Dtype::F16 : dt;
  const size_t eb = static_cast<size_t>(codegen::cbytes_of(io));
  const size_t bytes = static_cast<size_t>(B) * static_cast<size_t>(N) * eb;
  const CUstream s = reinterpret_cast<CUstream>(stream);

  Staged st(xp, outp, bytes, eb, s);
  const bool in_place = st.in_place();
  const int align = st.align();

  // Delegated routes: no record.
  auto four_step = [&] { fft_factor_raw_t<T>(st.x, st.y, B, N, inverse, dev_id, stream, io, io); };
  if (bluestein_gpu_gate(N)) {
    if (half_io)
      bluestein_global_raw_t<T>(st.x, st.y, B, N, inverse, 0, dev_id, stream, Dtype::F16);
    else
      bluestein_raw_t<T>(st.x, st.y, B, N, inverse, dev_id, stream);
    return st.finish();
  }
  const bool p2 = (N & (N - 1)) == 0;
  // Powers of two leave the single kernel from 16384 points in double and from 32768 in float. The
  // comma runs the transform before the copy back.
  if (p2 && N > (dbl ? 16383 : 32767)) return four_step(), st.finish();
  if (N > 8192 && !p2) {
    // Shared memory for one row plus a sixteenth and one element, in the computing type even with
    // half I/O: N = 10000 in float needs 10626 * 8 = 85008 bytes.
    const uint64_t need = (static_cast<uint64_t>(N) + N / 16 + 1) * codegen::cbytes_of(dt);
    if (static_cast<uint64_t>(device_smem_cap(ensure_context(dev_id))) < need) return four_step(), st.finish();
  }

  // B is not in the key, since launch_record works out the block count on each call. Placement and
  // alignment are those after staging, because the source depends on them.
  const uint64_t key = fft_memo_key(N, dev_id, io, inverse, dbl, in_place, align);
  auto& fast = fast_map<T>();
  if (auto it = fast.find(key); it != fast.end()) {
    const FFTLaunch& r = it->second;
    // The record belongs to its device's context; make it current when the
    // caller left another one current.
    CUcontext cur = nullptr;
    if (cuCtxGetCurrent(&cur) != CUDA_SUCCESS || cur != r.ctx) ORVANE_CHECK(cuCtxSetCurrent(r.ctx));
    launch_record(r, st.x, st.y, B, s);
    return st.finish();
  }

  g_routed.fetch_add(1, std::memory_order_relaxed);
  const CUdevice dev = ensure_context(dev_id);
  FftRouteIn in;
  in.N = N;
  in.dbl = dbl;
  in.half_io = half_io;
  in.inverse = inverse;
  in.cap = device_smem_cap(dev);
  in.in_place = in_place;
  in.align = align;
  const FftSwitches sw = fft_switches(dbl);
  const FftRoute r = fft_route(in, sw);
  // Returns before the memo is filled, so such a length is routed anew on each call.
  if (r.kind == FftKind::FourStep) return four_step(), st.finish();
  if (r.kind == FftKind::Bluestein) throw std::logic_error("fft: Bluestein length past the gate");

  // Captures locals by reference, so it must not be kept beyond this call.
  const std::function<std::string()> gen = [&] { return fft_kernel_source(r, N, inverse, in_place, align); };
  const CUfunction fn = cached_fn(r.key, dev, counted(gen), "orvane_fft");
  FFTLaunch rec;
  rec.fn = fn;
  rec.block = r.block;
  rec.shared = r.shared;
  rec.rpb = r.kind == FftKind::Pair ? 2 : r.rpb;
  rec.tw = fft_lut<T>(N, r.kind == FftKind::Mixed ? r.rader_p : 0);
  // ensure_context has run above, so this is the context a later memo hit compares against and
  // restores.
  ORVANE_CHECK(cuCtxGetCurrent(&rec.ctx));
  launch_record(rec, st.x, st.y, B, s);
  st.finish();
  // Stored last, so a failed build, launch or copy leaves no record behind.
  if (r.memo) fast.emplace(key, rec);
}

template void fft_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, bool, int, uintptr_t);
template void fft_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, bool, int, uintptr_t);

// An empty batch returns before N or the pointers are looked at. prec 2 means double, 0 float with
// half I/O, and any other value float.
void fft_raw(uint64_t x, uint64_t out, int64_t B, int N, bool inverse, int prec, int dev, uint64_t stream) {
  if (B <= 0) return;
  if (N < 1) throw std::invalid_argument("fft: n must be at least 1");
  if (B > INT32_MAX) throw std::invalid_argument("fft: batch exceeds 2147483647 rows");
  const bool dbl = prec == 2;
  const bool half = prec == 0;
  const uint64_t eb = dbl ? 16 : half ? 4 : 8;
  // Divides instead of multiplying, so the test itself cannot wrap: with 8-byte elements and
  // 2147483647 rows, N may reach 1073741824.
  if (static_cast<uint64_t>(N) > (UINT64_MAX / eb) / static_cast<uint64_t>(B))
    throw std::invalid_argument("fft: batch * n exceeds the addressable size");
  const uint64_t bytes = static_cast<uint64_t>(B) * static_cast<uint64_t>(N) * eb;
  ensure_context(dev);
  // Any byte address: rows off their element boundary go through pooled
  // blocks (Staged), so no kernel sees them.
  check_device_ptr(x, bytes, 1, dev, "fft: x_ptr");
  check_device_ptr(out, bytes, 1, dev, "fft: out_ptr");
  // The pooled copies, the work rows and the tables, before any is taken.
  RunNeed need("fft");
  // The same test Staged makes, with the same sizes, so the blocks counted here are the ones it
  // takes later.
  const Copies c = staged_copies(x, out, bytes, eb);
  if (c.in) need.device.add("input copy (B, N) =", {B, N}, eb);
  if (c.out) need.device.add("output copy (B, N) =", {B, N}, eb);
  fft_add_work_need(need.host, need.device, B, N, dbl, inverse, dev);
  need.check_current();
  if (dbl)
    fft_raw_t<double>(x, out, B, N, inverse, false, dev, stream);
  else
    fft_raw_t<float>(x, out, B, N, inverse, half, dev, stream);
}

}  // namespace orvane::cuda
