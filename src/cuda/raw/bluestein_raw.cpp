/*
 * Runs complex Bluestein FFTs on the device, and the global route also serves real rows.
 * bluestein_raw_t asks the plan for a route: either one kernel does whole rows in shared memory,
 * or bluestein_global_raw_t prepares three kernels and bluestein_global_slices_t launches them
 * around two M-point FFTs. Both routes take the chirp and filter spectrum from
 * bluestein_gpu_tables, which builds them once per key under g_mu and keeps them in a memo. The
 * need functions count the same tables and work rows ahead of a run, so their names and sizes must
 * stay in step with the code that allocates.
 */
#include "cuda/raw/bluestein_raw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <complex>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "codegen/backend.h"
#include "codegen/fft/alias_backend.h"
#include "codegen/fft/bluestein.h"
#include "codegen/radix.h"
#include "cpu/fft/c2c.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/bluestein_plan.h"
#include "cuda/raw/four_step_raw.h"
#include "cuda/raw/gen_count.h"
#include "cuda/tables.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

using TableKey = std::tuple<int, int, int, bool, int>;  // device, N, M, direction, pruned K

// The device tables built so far, per precision.
template <typename T>
std::map<TableKey, std::pair<CUdeviceptr, CUdeviceptr>>& table_memo() {
  // Each T has its own static map, so the key needs no precision. The map has no lock of its own:
  // hold g_mu while reading or changing it.
  static std::map<TableKey, std::pair<CUdeviceptr, CUdeviceptr>> memo;
  return memo;
}

// The table cache's names of the chirp and the filter spectrum.
std::string chirp_name(int N, bool inverse, size_t elem) {
  char k[64];
  std::snprintf(k, sizeof k, "blueb_%d_%d_%zu", N, inverse ? 1 : 0, elem);
  return k;
}

// A pruned filter holds fewer lags than the full one of the same N and M, so it gets its own
// prefix and carries K. Without that, one would be served in place of the other. elem is the size
// of one real component, 4 or 8.
std::string filter_name(int N, int M, bool inverse, size_t elem, int K) {
  char k[80];
  if (K > 0)
    std::snprintf(k, sizeof k, "bluefp_%d_%d_%d_%d_%zu", N, M, K, inverse ? 1 : 0, elem);
  else
    std::snprintf(k, sizeof k, "bluef_%d_%d_%d_%zu", N, M, inverse ? 1 : 0, elem);
  return k;
}

}  // namespace

void bluestein_add_table_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int N, int M, bool inverse, Dtype dt,
                              int K) {
  // The key must be built exactly as in bluestein_gpu_tables, including the current device, or
  // tables that already exist would be counted again.
  const TableKey mk = std::make_tuple(current_device(), N, M, inverse, K);
  {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (dt == Dtype::F64 ? table_memo<double>().count(mk) : table_memo<float>().count(mk)) return;
  }
  // The vectors of bluestein_gpu_tables, all alive at once.
  const size_t cb = static_cast<size_t>(codegen::cbytes_of(dt));
  // The chirp is computed in double for either precision, hence the fixed 16 bytes per value
  // beside the copy in dt.
  host.add("Bluestein chirp (n) =", {N}, cb).add("Bluestein chirp in double (n) =", {N}, 16);
  host.add("Bluestein filter (m) =", {M}, cb).add("Bluestein filter spectrum (m) =", {M}, cb);
  // cb / 2 is the size of one real component and equals the sizeof(T) that bluestein_gpu_tables
  // passes, so both sides arrive at the same table name.
  add_table_need(dev, "Bluestein chirp table (bytes) =", chirp_name(N, inverse, cb / 2), static_cast<size_t>(N) * cb);
  add_table_need(dev, "Bluestein filter table (bytes) =", filter_name(N, M, inverse, cb / 2, K),
                 static_cast<size_t>(M) * cb);
}

// bluestein_global_slices_t sizes its buffer from this same shape, which keeps the counted need
// equal to the allocation.
WorkRows bluestein_global_work(int64_t B, int M, Dtype dt) {
  return {std::min<int64_t>(B, kMaxGridY), M, static_cast<size_t>(codegen::cbytes_of(dt))};
}

void bluestein_global_add_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t B, int N, bool inverse,
                               Dtype dt) {
  if (B <= 0) return;
  const int M = bluestein_gpu_M(N);
  bluestein_global_work(B, M, dt).add_to(dev, "Bluestein work rows (rows, m) =");
  four_step_add_need(dev, B, M, dt);  // with the M-point twiddles
  bluestein_add_table_need(host, dev, N, M, inverse, dt);
}

template <typename T>
std::pair<CUdeviceptr, CUdeviceptr> bluestein_gpu_tables(int N, int M, bool inverse, int K) {
  // The host work (N sines, an M-point FFT) runs once per table and device.
  std::lock_guard<std::recursive_mutex> lk(g_mu);
  // The lookup, the build and the insert all happen under the lock, so two threads asking for the
  // same table cannot both build it. The entry is stored last, so a build that throws leaves
  // nothing behind and the next call tries again.
  auto& memo = table_memo<T>();
  const TableKey mk = std::make_tuple(current_device(), N, M, inverse, K);
  if (auto it = memo.find(mk); it != memo.end()) return it->second;
  const double s = inverse ? 1.0 : -1.0;
  const double invN = 1.0 / N;
  const uint64_t twoN = 2 * static_cast<uint64_t>(N);
  // The vectors start at zero, and the gap between the positive and the wrapped negative lags
  // relies on that.
  std::vector<std::complex<T>> bch(N), f(M), filt(M);
  std::vector<std::complex<double>> chirp(N);
  for (int k = 0; k < N; ++k) {
    // k*k mod 2N in 64 bits: exact for every int length.
    const uint64_t q = (static_cast<uint64_t>(k) * static_cast<uint64_t>(k)) % twoN;
    // The angle is s * pi * q / N. Reducing k * k modulo 2N drops whole turns only and keeps the
    // argument small, so cos and sin stay accurate. For N = 5 and k = 4, 16 mod 10 = 6 gives -6 pi
    // / 5 in the forward direction.
    const double ang = ((static_cast<double>(q) * (s * 2.0 * M_PI)) * 0.5) * invN;
    chirp[k] = {std::cos(ang), std::sin(ang)};
    bch[k] = {static_cast<T>(chirp[k].real()), static_cast<T>(chirp[k].imag())};
  }
  f[0] = {static_cast<T>(std::conj(chirp[0]).real()), static_cast<T>(std::conj(chirp[0]).imag())};
  // Lags 0..pos-1 at their index, -1..-(neg-1) wrapped to the end: all of
  // them, or (pruned) only those from the K bins' side that reach an output.
  const int pos = K > 0 && !inverse ? K : N, neg = K > 0 && inverse ? K : N;
  // With N = 5 and M = 16 the full filter fills 1..4 and 12..15. Pruned to K = 3, the forward one
  // fills 1..2 and 12..15, the inverse one 1..4 and 14..15. The two runs stay apart as long as M
  // >= pos + neg - 1.
  for (int m = 1; m < N; ++m) {
    const std::complex<double> c = std::conj(chirp[m]);
    const std::complex<T> v{static_cast<T>(c.real()), static_cast<T>(c.imag())};
    if (m < pos) f[m] = v;
    if (m < neg) f[M - m] = v;
  }
  // The filter is transformed here once, so a run needs just one forward and one inverse FFT per
  // row.
  cpu_engine::fft_c2c<T>(f.data(), filt.data(), 1, M, false);
  const CUdeviceptr db = cached_table(chirp_name(N, inverse, sizeof(T)), bch.data(), bch.size() * sizeof(bch[0]));
  const CUdeviceptr df = cached_table(filter_name(N, M, inverse, sizeof(T), K), filt.data(), filt.size() * sizeof(filt[0]));
  return memo[mk] = {db, df};
}

template <typename T>
void bluestein_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int dev_id, uintptr_t stream) {
  static const codegen::CudaBackend beb;
  static const codegen::AliasingCudaBackend beb_ip;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CUdevice dev = ensure_context(dev_id);
  const int cap = device_smem_cap(dev);
  const bool in_place = xp == outp;
  const BluesteinPlan p = bluestein_plan(N, inverse, dt, dt, 0, cap, in_place);
  if (p.global) {
    bluestein_global_raw_t<T>(xp, outp, B, N, inverse, 0, dev_id, stream, dt);
    return;
  }
  const auto [bch, filt] = bluestein_gpu_tables<T>(N, p.M, inverse);
  // When input and output are one buffer, the source must come from the aliasing backend. The
  // plan's "_ip" suffix keeps that kernel apart from the ordinary one in the cache.
  const codegen::Backend& be = in_place ? static_cast<const codegen::Backend&>(beb_ip) : beb;
  // The emitter is given no direction: the chirp, the filter and scale carry it at launch.
  const CUfunction fn = cached_fn(p.key, dev, counted([&] {
    return codegen::emit_fft_bluestein(N, p.M, codegen::factorize(p.M), dt, p.tpf, be, p.rpb);
  }), "orvane_fft");
  require_smem(static_cast<size_t>(p.shared), dev, "bluestein: M");
  // An empty batch stops here, after the tables and the kernel have been prepared.
  if (B <= 0) return;
  CUdeviceptr tw = fft_lut<T>(p.M, 0), b = bch, fl = filt, x = xp, o = outp;
  T scale = inverse ? static_cast<T>(1.0 / N) : T(1);
  int nrows = static_cast<int>(B);
  void* args[] = {&x, &o, &tw, &b, &fl, &scale, &nrows};
  // The block count is rounded up: 10 rows at 4 per block take 3 blocks, the last with 2 rows,
  // which is why nrows is passed along.
  launch(fn, static_cast<unsigned>((B + p.rpb - 1) / p.rpb), 1, static_cast<unsigned>(p.rpb * p.tpf),
         static_cast<unsigned>(p.shared), args, "orvane_fft", reinterpret_cast<CUstream>(stream));
}

template <typename T>
void bluestein_global_raw_t(uintptr_t xp, uintptr_t outp, int64_t B, int N, bool inverse, int kind, int dev_id,
                            uintptr_t stream, Dtype io) {
  static const codegen::CudaBackend beg;
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  // Any io other than F16 becomes dt, matching the plan's key, so the key, the emitted source and
  // the byte strides below agree.
  if (io != Dtype::F16) io = dt;
  const CUdevice dev = ensure_context(dev_id);
  const int M = bluestein_gpu_M(N);
  const BluesteinPlan q = bluestein_plan(N, inverse, dt, io, kind, 0, false);  // no shared memory: global
  const auto [bch, filt] = bluestein_gpu_tables<T>(N, M, inverse);
  const CUfunction fpre = cached_fn(q.key, dev, counted([&] {
    return codegen::emit_bluestein_gpre(N, M, dt, kind, beg, io);
  }), "orvane_bgpre");
  const CUfunction fmul = cached_fn(q.key_mul, dev, counted([&] {
    return codegen::emit_bluestein_gmul(M, dt, beg);
  }), "orvane_bgmul");
  const CUfunction fpost = cached_fn(q.key_post, dev, counted([&] {
    return codegen::emit_bluestein_gpost(N, M, dt, kind, beg, io);
  }), "orvane_bgpost");
  if (B <= 0) return;
  const int64_t cb = codegen::cbytes_of(dt);
  const int64_t eb = io == Dtype::F16 ? 4 : cb;  // one complex I/O element
  const int64_t rb = io == Dtype::F16 ? 2 : cb / 2;  // one real I/O element
  // Rows are packed without gaps. For N = 10 in F32, kind 1 reads 40 bytes and writes 6 bins of 8,
  // 48 bytes; kind 2 is the reverse. With F16 these become 20 and 24.
  const int64_t in_row = kind == 0 ? N * eb : kind == 1 ? N * rb : (N / 2 + 1) * eb;
  const int64_t out_row = kind == 0 ? N * eb : kind == 1 ? (N / 2 + 1) * eb : N * rb;
  const int count = kind == 1 ? N / 2 + 1 : N;
  bluestein_global_slices_t<T>(fpre, fmul, fpost, bch, filt, xp, outp, B, M, count, in_row, out_row,
                               inverse ? static_cast<T>(1.0 / N) : T(1), dev_id, stream);
}

template <typename T>
void bluestein_global_slices_t(CUfunction fpre, CUfunction fmul, CUfunction fpost, CUdeviceptr bch, CUdeviceptr filt,
                               uintptr_t xp, uintptr_t outp, int64_t B, int M, int count, int64_t in_row,
                               int64_t out_row, T scale, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = sizeof(T) == 8 ? Dtype::F64 : Dtype::F32;
  const CUstream s = reinterpret_cast<CUstream>(stream);
  const int64_t slice = std::min<int64_t>(B, kMaxGridY);
  // Allocated once for the largest slice. Every launch goes to the same stream, so a slice has
  // finished with these rows before the next one overwrites them.
  DBuf work(bluestein_global_work(B, M, dt).bytes(), s);
  CUdeviceptr b = bch, fl = filt, w = work.p;
  // One block covers 256 elements in x and one row in y. The last kernel writes count values
  // rather than M, so it has its own width: 513 values take 3 blocks.
  const unsigned g = static_cast<unsigned>((M + 255) / 256);
  const unsigned gc = static_cast<unsigned>((count + 255) / 256);
  for (int64_t off = 0; off < B; off += slice) {
    const int64_t rows = std::min<int64_t>(slice, B - off);
    CUdeviceptr x = xp + off * in_row, o = outp + off * out_row;
    void* apre[] = {&x, &w, &b};
    launch(fpre, g, static_cast<unsigned>(rows), 0, apre, "orvane_bgpre", s);
    // Forward FFT, product with the filter spectrum and inverse FFT together form a circular
    // convolution. Each step works in place on w, so their order is fixed.
    fft_factor_raw_t<T>(w, w, rows, M, false, dev_id, stream, dt, dt);
    void* amul[] = {&fl, &w};
    launch(fmul, g, static_cast<unsigned>(rows), 0, amul, "orvane_bgmul", s);
    fft_factor_raw_t<T>(w, w, rows, M, true, dev_id, stream, dt, dt);
    void* apost[] = {&w, &o, &b, &scale};
    launch(fpost, gc, static_cast<unsigned>(rows), 0, apost, "orvane_bgpost", s);
  }
}

// The template bodies live in this .cpp, so other translation units can link only to the
// precisions instantiated here.
template void bluestein_global_slices_t<float>(CUfunction, CUfunction, CUfunction, CUdeviceptr, CUdeviceptr,
                                               uintptr_t, uintptr_t, int64_t, int, int, int64_t, int64_t, float, int,
                                               uintptr_t);
template void bluestein_global_slices_t<double>(CUfunction, CUfunction, CUfunction, CUdeviceptr, CUdeviceptr,
                                                uintptr_t, uintptr_t, int64_t, int, int, int64_t, int64_t, double,
                                                int, uintptr_t);

template std::pair<CUdeviceptr, CUdeviceptr> bluestein_gpu_tables<float>(int, int, bool, int);
template std::pair<CUdeviceptr, CUdeviceptr> bluestein_gpu_tables<double>(int, int, bool, int);
template void bluestein_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
template void bluestein_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, uintptr_t);
template void bluestein_global_raw_t<float>(uintptr_t, uintptr_t, int64_t, int, bool, int, int, uintptr_t, Dtype);
template void bluestein_global_raw_t<double>(uintptr_t, uintptr_t, int64_t, int, bool, int, int, uintptr_t, Dtype);

}  // namespace orvane::cuda
