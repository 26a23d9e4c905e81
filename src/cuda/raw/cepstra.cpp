/*
 * Turns batches of band frames into cepstral coefficients with a DCT matrix on the device,
 * optionally limited by top_db relative to a peak per batch entry. cepstra_raw checks the sizes
 * and both pointers, then picks the precision. cepstra_raw_t counts the memory need, fetches the
 * matrix, launches the peak kernel when clamping is on, and then launches the main kernel on the
 * same stream, which makes the peaks ready before they are read.
 */
#include "cuda/raw/cepstra.h"

#include <climits>
#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/ops/cepstra.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/ops/run_need.h"
#include "cuda/tables.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

// Every size the kernels narrow or multiply, checked before any work.
void check_sizes(int64_t B, int64_t nf, int n_in, int n_out) {
  // The frame count is later handed to the kernel as an int, so a larger one must be refused here.
  if (nf < 0 || nf > INT32_MAX) refuse("cepstra: frames must be in [0, " + num(INT32_MAX) + "], got " + num(nf));
  if (n_in < 0) refuse("cepstra: n_in must be >= 0, got " + num(n_in));
  if (n_out < 0) refuse("cepstra: n_out must be >= 0, got " + num(n_out));
  if (B > INT32_MAX) refuse("cepstra: batch must not exceed " + num(INT32_MAX) + ", got " + num(B));
  // Leaving now keeps a negative batch out of the unsigned products below, where it would turn
  // into a huge value.
  if (B <= 0) return;
  // One block per 256 coefficients in one row of the grid.
  const unsigned __int128 coeffs = static_cast<unsigned __int128>(B) * static_cast<uint64_t>(nf) * n_out;
  // The products are formed in 128 bits because three 31-bit factors can overflow 64. For 1000 *
  // 1000 frames and 13 coefficients the count is 50782 blocks.
  if ((coeffs + 255) / 256 > INT32_MAX) refuse("cepstra: batch * frames * n_out is too large");
  const unsigned __int128 values = static_cast<unsigned __int128>(B) * static_cast<uint64_t>(nf) * n_in;
  // At 8 bytes a value, 2^58 values make 2^61 bytes, so later byte counts still fit in 64 bits.
  if (values > (static_cast<unsigned __int128>(1) << 58)) refuse("cepstra: batch * frames * n_in is too large");
}

}  // namespace

template <typename T>
void cepstra_raw_add_need(RunNeed& need, int64_t B, int n_in, int n_out, double lifter, double top_db) {
  if (n_in <= 0) return;
  // The host copy of the matrix is needed only while the table is being built, so an existing
  // table adds nothing here.
  if (!dct_table_built<T>(n_out, n_in, lifter)) need.host.add("DCT matrix (n_out, bands) =", {n_out, n_in}, sizeof(T));
  dct_table_need<T>(need.device, n_out, n_in, lifter);
  // Mirrors the peak buffer in cepstra_raw_t, which holds one element even without clamping.
  need.device.add("peaks (batch,) =", {top_db >= 0.0 ? B : 1}, sizeof(T));
}

template <typename T>
void cepstra_raw_t(uintptr_t mp, uintptr_t op, int64_t B, int64_t nf, int n_in, int n_out, double lifter,
                   double top_db, bool half_io, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  if (sizeof(T) == 8) half_io = false;
  check_sizes(B, nf, n_in, n_out);
  if (B <= 0 || nf == 0 || n_out == 0) return;
  const Dtype io = half_io ? Dtype::F16 : dt;
  if (n_in == 0) {
    // A DCT over no bands: every coefficient is zero.
    ensure_context(dev_id);
    const size_t es = io == Dtype::F16 ? 2 : sizeof(T);
    // All-zero bytes are 0.0 in half, float and double alike, so a byte fill serves every output
    // type.
    ORVANE_CHECK(cuMemsetD8Async(op, 0, static_cast<size_t>(B * nf) * n_out * es, reinterpret_cast<CUstream>(stream)));
    return;
  }
  // Zero still clamps; a negative or NaN top_db turns clamping off, and the peak kernel is then
  // not launched.
  const bool clamp = top_db >= 0.0;
  static const codegen::CudaBackend be_cep;
  const CUdevice dev = ensure_context(dev_id);
  const CUstream s = reinterpret_cast<CUstream>(stream);
  // The lifter and the value of top_db stay out of the key, because they reach the kernel through
  // the matrix and an argument. Only whether it clamps changes the source.
  std::string key = "cepstra_" + num(n_in) + "_" + num(n_out) + "_" + dnum(dt) + "_" + dnum(io);
  if (clamp) key += "_c";
  CUfunction fn = cached_fn(key, dev, [&] { return codegen::emit_cepstra(n_in, n_out, dt, io, clamp, be_cep); },
                            "orvane_cepstra");
  RunNeed need("cepstra");
  cepstra_raw_add_need<T>(need, B, n_in, n_out, lifter, top_db);
  // The check has to come before the matrix and the peak buffer are allocated.
  need.check_current();
  CUdeviceptr dD = dct_table_for<T>(n_out, n_in, lifter);
  DBuf pk(static_cast<size_t>(clamp ? B : 1) * sizeof(T), s);
  CUdeviceptr m = mp, out = op, peak = pk.p;
  if (clamp) {
    CUfunction fmax = cached_fn("cepmax_" + dnum(dt) + "_" + dnum(io), dev,
                                [&] { return codegen::emit_cepstra_max(dt, io, be_cep); }, "orvane_cepmax");
    int64_t n = nf * n_in;
    void* args[] = {&m, &peak, &n};
    // One block per batch entry reduces all nf * n_in values of that entry to one peak.
    launch(fmax, static_cast<unsigned>(B), 1, 256, 256 * sizeof(T), args, "orvane_cepmax", s);
  }
  // nt counts frames over the whole batch and nfi those of one entry: with nf = 100, frame 250
  // belongs to entry 2.
  int64_t nt = B * nf;
  int nfi = static_cast<int>(nf);
  T topdb = clamp ? static_cast<T>(top_db) : T(0);
  void* args[] = {&m, &out, &dD, &peak, &nt, &nfi, &topdb};
  const uint64_t blocks = (static_cast<uint64_t>(nt) * static_cast<uint64_t>(n_out) + 255) / 256;
  launch(fn, static_cast<unsigned>(blocks), 1, 0, args, "orvane_cepstra", s);
}

template void cepstra_raw_add_need<float>(RunNeed&, int64_t, int, int, double, double);
template void cepstra_raw_add_need<double>(RunNeed&, int64_t, int, int, double, double);
template void cepstra_raw_t<float>(uintptr_t, uintptr_t, int64_t, int64_t, int, int, double, double, bool, int,
                                   uintptr_t);
template void cepstra_raw_t<double>(uintptr_t, uintptr_t, int64_t, int64_t, int, int, double, double, bool, int,
                                    uintptr_t);

void cepstra_raw(uintptr_t mp, uintptr_t op, int64_t B, int64_t nf, int n_in, int n_out, double lifter, double top_db,
                 int prec, int dev_id, uintptr_t stream) {
  // Runs before the byte counts below are formed, since they rely on its limits. cepstra_raw_t
  // repeats it for callers that enter there directly.
  check_sizes(B, nf, n_in, n_out);
  if (B <= 0 || nf == 0 || n_out == 0) return;
  // prec 2 is double and 0 is half; any other value is treated as float.
  const uint64_t es = prec == 2 ? 8 : prec == 0 ? 2 : 4;
  const uint64_t rows = static_cast<uint64_t>(B) * static_cast<uint64_t>(nf);
  ensure_context(dev_id);
  check_device_ptr(mp, static_cast<size_t>(rows * n_in * es), es, dev_id, "cepstra: m_ptr");
  check_device_ptr(op, static_cast<size_t>(rows * n_out * es), es, dev_id, "cepstra: out_ptr");
  if (prec == 2)
    cepstra_raw_t<double>(mp, op, B, nf, n_in, n_out, lifter, top_db, false, dev_id, stream);
  else
    cepstra_raw_t<float>(mp, op, B, nf, n_in, n_out, lifter, top_db, prec == 0, dev_id, stream);
}

}  // namespace orvane::cuda
