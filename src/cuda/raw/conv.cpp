/*
 * Convolves and correlates rows through FFTs on device pointers. A call checks its sizes, then
 * runs the rows in slices of at most kMaxGridY, because the per-row kernels map rows to grid y.
 * Within a slice both operands are zero-padded to nf, transformed, multiplied into the first
 * operand's spectra and transformed back, and the requested window is cut out. ConvSlice describes
 * the buffers of a slice to the drivers and to the memory check alike, so both follow a change
 * there. The steps go on one stream in program order, which is what lets each read the buffer the
 * previous one wrote.
 */
#include "cuda/raw/conv.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>
#include <string>

#include "codegen/backend.h"
#include "codegen/ops/conv.h"
#include "codegen/ops/cqt.h"
#include "cuda/context.h"
#include "cuda/device_pool.h"
#include "cuda/device_ptr.h"
#include "cuda/kernel_cache.h"
#include "cuda/raw/fft_raw.h"
#include "cuda/raw/fft_work.h"
#include "cuda/raw/real_fft.h"
#include "cuda/launch_helpers.h"

namespace orvane::cuda {

using codegen::Dtype;

namespace {

// The FFT drivers take the length as int, so this bound makes the later static_cast<int>(nf)
// lossless.
void check_nf(int64_t nf) {
  if (nf < 1 || nf > INT_MAX) refuse("conv: nf must be in [1, " + num(INT_MAX) + "], got " + num(nf));
}

void check_fits(const char* what, int64_t len, int64_t nf) {
  if (len < 0) refuse(std::string("conv: ") + what + " rows must not have a negative length, got " + num(len));
  if (len > nf)
    refuse(std::string("conv: ") + what + " rows of " + num(len) + " samples do not fit nf = " + num(nf));
}

// Comparing first with nf - len avoids forming first + len, which could overflow for a huge first.
// With nf = 8 and len = 3 the last accepted first is 5; a len of 9 makes the right side -1, so no
// first passes.
void check_window(const char* what, int64_t first, int64_t len, int64_t nf) {
  if (len < 0) refuse(std::string("conv: ") + what + " length must not be negative, got " + num(len));
  if (first < 0 || first > nf - len)
    refuse(std::string("conv: ") + what + " [" + num(first) + ", " + num(first) + " + " + num(len) +
           ") must lie within [0, nf = " + num(nf) + ")");
}

void check_rows(int64_t R) {
  if (R > INT32_MAX) refuse("conv: rows must not exceed " + num(INT32_MAX) + ", got " + num(R));
}

// rows * len * es in 64 bits; rows and len are below 2^31 after the checks,
// so only es = 16 could carry the product past 2^63: refuse that.
size_t bytes_of(int64_t rows, int64_t len, int64_t es) {
  // Negative factors are refused first, because a negative product cast to size_t would become a
  // huge byte count. The builtins return true when the exact product does not fit.
  int64_t r = 0;
  if (rows < 0 || len < 0 || __builtin_mul_overflow(rows, len, &r) || __builtin_mul_overflow(r, es, &r))
    refuse("conv: buffer size overflows");
  return static_cast<size_t>(r);
}

// Refused before anything is allocated when the device cannot hold them.
// `gathered` > 0: the backward row sum, whose windows of every row (of that
// length) gather in one buffer first.
void check_slice_need(const char* op, int64_t rows, int64_t rows_b, int64_t nf, int64_t es, bool cplx,
                      bool own_result, int dev_id, int64_t gathered = 0) {
  cpu::MemoryNeed host(op), dev(op, kDeviceGranule);
  if (gathered > 0) dev.add("windows of every row (rows, sl_len) =", {rows, gathered}, static_cast<size_t>(es));
  conv_add_slice_need(host, dev, rows, rows_b, nf, es, cplx, own_result, dev_id);
  check_host_and_device_need(host, dev);
}

CUstream as_stream(uintptr_t s) { return reinterpret_cast<CUstream>(s); }

void clear(CUdeviceptr p, size_t bytes, CUstream s) { ORVANE_CHECK(cuMemsetD8Async(p, 0, bytes, s)); }

// height rows of width bytes from src (pitch spitch, at byte soff in each
// row) to dst (pitch dpitch), device to device.
void copy_2d(CUdeviceptr dst, size_t dpitch, CUdeviceptr src, size_t spitch, size_t soff, size_t width,
             size_t height, CUstream s) {
  // An operand of length zero arrives with zero width and zero source pitch; returning leaves the
  // cleared destination as it is. conv_cplx_rows depends on this, having no length test of its
  // own.
  if (width == 0 || height == 0) return;
  CUDA_MEMCPY2D c{};
  c.srcMemoryType = CU_MEMORYTYPE_DEVICE;
  c.srcDevice = src;
  c.srcXInBytes = soff;
  c.srcPitch = spitch;
  c.dstMemoryType = CU_MEMORYTYPE_DEVICE;
  c.dstDevice = dst;
  c.dstPitch = dpitch;
  c.WidthInBytes = width;
  c.Height = height;
  ORVANE_CHECK(cuMemcpy2DAsync(&c, s));
}

// The real FFT driver has no schedule for lengths up to 3: those rows go
// through the complex FFT as complex rows with zero imaginary parts, so
// their spectra hold all nf bins.
bool tiny(int64_t nf) { return nf <= 3; }
// Half the spectrum plus one bin is enough for real rows: nf = 8 gives 5 bins, nf = 7 gives 4. For
// nf = 3 it is 3, where nf / 2 + 1 would be 2 and too small for the complex route.
int64_t real_bins(int64_t nf) { return tiny(nf) ? nf : nf / 2 + 1; }

// Spectra (real_bins(nf) complex values per row) of `rows` real rows of nf.
template <typename T>
void real_rows_forward(CUdeviceptr src, CUdeviceptr dst, int64_t rows, int64_t nf, int dev_id, uintptr_t stream) {
  if (!tiny(nf)) {
    real_fft_raw_t<T>(src, dst, rows, static_cast<int>(nf), false, false, dev_id, stream);
    return;
  }
  // The rows lie back to back, so the block is copied as rows * nf rows of one value each with a
  // destination pitch of two values. The clear must come first: the copy skips the imaginary
  // parts, which would otherwise keep old contents.
  const size_t total = static_cast<size_t>(rows * nf);
  clear(dst, total * 2 * sizeof(T), as_stream(stream));
  copy_2d(dst, 2 * sizeof(T), src, sizeof(T), 0, sizeof(T), total, as_stream(stream));
  fft_raw_t<T>(dst, dst, rows, static_cast<int>(nf), false, false, dev_id, stream);
}

// The real rows (nf each) whose spectra are at `spectra`; scaled by 1/nf.  May
// overwrite `spectra`.
template <typename T>
void real_rows_inverse(CUdeviceptr spectra, CUdeviceptr dst, int64_t rows, int64_t nf, int dev_id, uintptr_t stream) {
  if (!tiny(nf)) {
    real_fft_raw_t<T>(spectra, dst, rows, static_cast<int>(nf), true, false, dev_id, stream);
    return;
  }
  // The inverse runs in place, which is why the spectra are lost on this route. The copy then
  // takes the first of every two values, the real part.
  fft_raw_t<T>(spectra, spectra, rows, static_cast<int>(nf), true, false, dev_id, stream);
  copy_2d(dst, sizeof(T), spectra, 2 * sizeof(T), 0, sizeof(T), static_cast<size_t>(rows * nf), as_stream(stream));
}

// Leaves the product in z, which the callers then transform back. bstride is the row step through
// w: 1 pairs row r with row r, 0 reuses row 0 for every r. With a single row on both sides the two
// settings pick the same row.
template <typename T>
void launch_mul(const codegen::Backend& be, CUdevice dev, CUdeviceptr w, CUdeviceptr z, int64_t nb, int64_t rows,
                bool paired, CUstream s) {
  constexpr Dtype dt = dtype_of<T>();
  CUfunction fn = cached_fn("conv_mul_" + dnum(dt), dev, [&] { return codegen::emit_conv_mul(dt, be); },
                            "orvane_convmul");
  int bstride = paired ? 1 : 0;
  void* args[] = {&w, &z, &nb, &bstride};
  launch(fn, blocks_of(nb), static_cast<unsigned>(rows), 0, args, "orvane_convmul", s);
}

// Half output is narrowed here, after all arithmetic in T. The grid is sized by outlen, and the
// callers have already returned when that is zero.
template <typename T>
void launch_slice(const codegen::Backend& be, CUdevice dev, Dtype so, CUdeviceptr x, CUdeviceptr y, int64_t nf,
                  int64_t start, int64_t outlen, int64_t rows, CUstream s) {
  constexpr Dtype dt = dtype_of<T>();
  CUfunction fn = cached_fn("conv_slice_" + dnum(dt) + "_" + dnum(so), dev,
                            [&] { return codegen::emit_conv_slice(dt, so, be); }, "orvane_convslice");
  void* args[] = {&x, &y, &nf, &start, &outlen};
  launch(fn, blocks_of(outlen), static_cast<unsigned>(rows), 0, args, "orvane_convslice", s);
}

// One forward call on at most kMaxGridY rows.
template <typename T>
void conv_rows(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
               int64_t start, int64_t outlen, bool half_io, CUdevice dev, int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  const Dtype io = half_io ? Dtype::F16 : dt;
  static const codegen::CudaBackend be_cv;
  const CUstream s = as_stream(stream);
  const int64_t es = sizeof(T), nb = real_bins(nf);
  // es is the size of T even with half I/O, because padding already widens the rows. conv_raw
  // gives its memory check the same es and flags.
  const ConvSlice sl = conv_slice(R, Rb, nf, es, false, true);
  DBuf pa(sl.padded_a(), s), pb(sl.padded_b(), s);
  auto pad = [&](uintptr_t src, CUdeviceptr dst, int64_t rows, int64_t len) {
    // Each row must be zero past its len samples. That tail decides what wraps: with n = 5 and m =
    // 3 the linear result has 7 values, so nf = 8 holds it, while nf = 6 folds value 6 onto value
    // 0.
    clear(dst, static_cast<size_t>(rows * nf * es), s);
    if (len == 0) return;
    if (io == dt) {
      copy_2d(dst, static_cast<size_t>(nf * es), src, static_cast<size_t>(len * es), 0, static_cast<size_t>(len * es),
              static_cast<size_t>(rows), s);
      return;
    }
    // Half rows need widening, which a byte copy cannot do. cqt_rows uses the same kernel under
    // the same cache key, so the argument order has to stay the same in both places; the left
    // padding is 0 here.
    CUfunction fn = cached_fn("cqt_pad_" + dnum(dt) + "_" + dnum(io), dev,
                              [&] { return codegen::emit_cqt_pad(dt, io, be_cv); }, "orvane_cqtpad");
    CUdeviceptr x = src, out = dst;
    int64_t n64 = len, plen = nf;
    int zero = 0;
    void* args[] = {&x, &out, &n64, &plen, &zero};
    launch(fn, blocks_of(len), static_cast<unsigned>(rows), 0, args, "orvane_cqtpad", s);
  };
  pad(ap, pa.p, R, n);
  pad(bp, pb.p, Rb, m);
  DBuf Fa(sl.spectra_a(), s), Fb(sl.spectra_b(), s);
  real_rows_forward<T>(pa.p, Fa.p, R, nf, dev_id, stream);
  real_rows_forward<T>(pb.p, Fb.p, Rb, nf, dev_id, stream);
  launch_mul<T>(be_cv, dev, Fb.p, Fa.p, nb, R, R == Rb, s);
  DBuf yf(sl.result(), s);
  real_rows_inverse<T>(Fa.p, yf.p, R, nf, dev_id, stream);
  launch_slice<T>(be_cv, dev, io, yf.p, yp, nf, start, outlen, R, s);
}

template <typename T>
void conv_cplx_rows(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m,
                    int64_t nf, int64_t start, int64_t outlen, CUdevice dev, int dev_id, uintptr_t stream) {
  static const codegen::CudaBackend be_cc;
  const CUstream s = as_stream(stream);
  const int64_t es = 2 * sizeof(T);
  // No separate result buffer is counted: once the forward transform has read pa, the inverse can
  // write its rows there. conv_cplx_raw passes own_result = false to match.
  const ConvSlice sl = conv_slice(R, Rb, nf, es, true, false);
  DBuf pa(sl.padded_a(), s), pb(sl.padded_b(), s);
  auto pad = [&](uintptr_t src, CUdeviceptr dst, int64_t rows, int64_t len) {
    clear(dst, static_cast<size_t>(rows * nf * es), s);
    copy_2d(dst, static_cast<size_t>(nf * es), src, static_cast<size_t>(len * es), 0, static_cast<size_t>(len * es),
            static_cast<size_t>(rows), s);
  };
  pad(ap, pa.p, R, n);
  pad(bp, pb.p, Rb, m);
  DBuf Fa(sl.spectra_a(), s), Fb(sl.spectra_b(), s);
  fft_raw_t<T>(pa.p, Fa.p, R, static_cast<int>(nf), false, false, dev_id, stream);
  fft_raw_t<T>(pb.p, Fb.p, Rb, static_cast<int>(nf), false, false, dev_id, stream);
  launch_mul<T>(be_cc, dev, Fb.p, Fa.p, nf, R, R == Rb, s);
  fft_raw_t<T>(Fa.p, pa.p, R, static_cast<int>(nf), true, false, dev_id, stream);
  copy_2d(yp, static_cast<size_t>(outlen * es), pa.p, static_cast<size_t>(nf * es), static_cast<size_t>(start * es),
          static_cast<size_t>(outlen * es), static_cast<size_t>(R), s);
}

// One backward call on at most kMaxGridY rows of gy: the windows go to dst
// (R rows of sl_len in `so`; complex rows in T).
template <typename T>
void conv_bwd_rows(uintptr_t gyp, uintptr_t wp, CUdeviceptr dst, Dtype so, int64_t R, int64_t Rw, int64_t leng,
                   int64_t lenw, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool cplx, Dtype io,
                   CUdevice dev, int dev_id, uintptr_t stream) {
  // The correlation is computed as a convolution: w is staged reversed, and conjugated for complex
  // rows, after which the steps are those of the forward pass. dst already points at this slice's
  // first output row.
  constexpr Dtype dt = dtype_of<T>();
  static const codegen::CudaBackend be_cb;
  const CUstream s = as_stream(stream);
  const int64_t es = cplx ? 2 * sizeof(T) : sizeof(T);
  const int64_t nb = cplx ? nf : real_bins(nf);
  const std::string dtag = dnum(dt) + "_" + dnum(io) + (cplx ? "_x" : "");
  const ConvSlice sl = conv_slice(R, Rw, nf, es, cplx, true);
  DBuf pg(sl.padded_a(), s), pw(sl.padded_b(), s);
  // Both buffers are cleared whole, since stage writes just len values per row. A gy row of 4
  // samples at off = 2 in nf = 8 fills positions 2 to 5 and leaves the others zero.
  clear(pg.p, sl.padded_a(), s);
  clear(pw.p, sl.padded_b(), s);
  auto stage = [&](uintptr_t src, CUdeviceptr out, int64_t rows, int64_t len, int64_t at, bool rev, bool cj) {
    if (len == 0) return;
    // rev and cj change the generated kernel, so each has its suffix in the cache key; without
    // them the gy stage could be handed the reversing kernel.
    CUfunction fn = cached_fn("convstage_" + dtag + (rev ? "_r" : "") + (cj ? "_c" : ""), dev,
                              [&] { return codegen::emit_conv_stage(dt, io, cplx, rev, cj, be_cb); },
                              "orvane_convstage");
    CUdeviceptr x = src;
    int64_t l = len, n = nf, o = at;
    void* args[] = {&x, &out, &l, &n, &o};
    launch(fn, blocks_of(len), static_cast<unsigned>(rows), 0, args, "orvane_convstage", s);
  };
  stage(gyp, pg.p, R, leng, off, false, false);
  stage(wp, pw.p, Rw, lenw, 0, true, cplx);
  DBuf Fg(sl.spectra_a(), s), Fw(sl.spectra_b(), s);
  if (cplx) {
    fft_raw_t<T>(pg.p, Fg.p, R, static_cast<int>(nf), false, false, dev_id, stream);
    fft_raw_t<T>(pw.p, Fw.p, Rw, static_cast<int>(nf), false, false, dev_id, stream);
  } else {
    real_rows_forward<T>(pg.p, Fg.p, R, nf, dev_id, stream);
    real_rows_forward<T>(pw.p, Fw.p, Rw, nf, dev_id, stream);
  }
  launch_mul<T>(be_cb, dev, Fw.p, Fg.p, nb, R, R == Rw, s);
  DBuf yf(sl.result(), s);
  if (cplx)
    fft_raw_t<T>(Fg.p, yf.p, R, static_cast<int>(nf), true, false, dev_id, stream);
  else
    real_rows_inverse<T>(Fg.p, yf.p, R, nf, dev_id, stream);
  // Complex rows have no half form, so a strided copy cuts the window. Real rows go through the
  // kernel because so may be half; when the rows are to be summed it is T.
  if (cplx)
    copy_2d(dst, static_cast<size_t>(sl_len * es), yf.p, static_cast<size_t>(nf * es),
            static_cast<size_t>(sl_start * es), static_cast<size_t>(sl_len * es), static_cast<size_t>(R), s);
  else
    launch_slice<T>(be_cb, dev, so, yf.p, dst, nf, sl_start, sl_len, R, s);
}

}  // namespace

// With rows = 2, nf = 8 and float values, real rows have es = 4 and 5 bins of 8 bytes: 64 bytes
// padded, 80 bytes of spectra. Complex rows have es = 8 and 8 bins of 8 bytes: 128 bytes for each.
ConvSlice conv_slice(int64_t rows, int64_t rows_b, int64_t nf, int64_t es, bool cplx, bool own_result) {
  // Real rows have real_bins(nf) complex bins (two values each); complex
  // rows nf bins of one complex value.
  ConvSlice s;
  s.rows = rows;
  s.rows_b = rows_b;
  s.nf = nf;
  s.bins = cplx ? nf : real_bins(nf);
  s.es = es;
  s.bin_bytes = cplx ? es : 2 * es;
  s.own_result = own_result;
  return s;
}

size_t ConvSlice::padded_a() const { return bytes_of(rows, nf, es); }
size_t ConvSlice::padded_b() const { return bytes_of(rows_b, nf, es); }
size_t ConvSlice::spectra_a() const { return bytes_of(rows, bins, bin_bytes); }
size_t ConvSlice::spectra_b() const { return bytes_of(rows_b, bins, bin_bytes); }
size_t ConvSlice::result() const { return own_result ? bytes_of(rows, nf, es) : 0; }

void ConvSlice::add_need(cpu::MemoryNeed& dev) const {
  const size_t e = static_cast<size_t>(es), b = static_cast<size_t>(bin_bytes);
  dev.add("padded rows (rows, nf) =", {rows, nf}, e).add("padded rows of b (rows_b, nf) =", {rows_b, nf}, e);
  dev.add("spectra (rows, nf bins) =", {rows, bins}, b);
  dev.add("spectra of b (rows_b, nf bins) =", {rows_b, bins}, b);
  if (own_result) dev.add("full-length rows (rows, nf) =", {rows, nf}, e);
}

void conv_add_slice_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t R, int64_t R_b, int64_t nf,
                         int64_t es, bool cplx, bool own_result, int dev_id) {
  // The rows go through in slices of one grid's y extent; a shared second
  // operand row serves all.
  const int64_t rows = std::min<int64_t>(R, kMaxGridY), rows_b = R_b == R ? rows : std::min<int64_t>(R_b, 1);
  // Slices run one after another and the first is the largest, so counting it covers the rest.
  conv_slice(rows, rows_b, nf, es, cplx, own_result).add_need(dev);
  // Complex rows, and real rows of up to 3 points, go through the complex
  // FFT; the others through the real FFT.  The transforms run one at a
  // time, each a step: its work goes, its tables (the inverse has its own)
  // stay.
  const int n = static_cast<int>(nf);
  // es alone is ambiguous: 8 bytes is a double in real rows but a pair of floats in complex rows.
  const bool dbl = es == (cplx ? 16 : 8);
  for (const bool inverse : {false, true}) {
    cpu::MemoryNeed step = dev.step();
    if (cplx || tiny(nf))
      fft_add_work_need(host, step, rows, n, dbl, inverse, dev_id);
    else
      real_fft_add_work_need(host, step, rows, n, dbl, inverse, dev_id);
    dev.end_step(step);
  }
}

void conv_check_sizes(int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf, int64_t start, int64_t outlen) {
  // The match is tested only when there are rows, so an empty call gets through with any Rb. For R
  // > 0 it pins Rb to 1 or R, which is why check_rows(R) bounds both.
  if (R > 0 && Rb != R && Rb != 1) refuse("conv: b rows must be 1 or match a");
  check_nf(nf);
  check_fits("a", n, nf);
  check_fits("b", m, nf);
  check_window("window", start, outlen, nf);
  check_rows(R);
}

// The row counts are looser than in the forward pass: any Rw of at least 1 is taken, and one that
// differs from R means row 0 serves all. Rw can then exceed R, so it needs its own check_rows.
void conv_bwd_check_sizes(int64_t R, int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                          int64_t sl_start, int64_t sl_len) {
  if (Rw < 1 && R > 0) refuse("conv: w must have at least one row");
  check_nf(nf);
  check_fits("w", lenw, nf);
  if (leng < 0) refuse("conv: gy rows must not have a negative length, got " + num(leng));
  if (off < 0 || off > nf - leng)
    refuse("conv: gy rows of " + num(leng) + " samples placed at off = " + num(off) + " must lie within [0, nf = " +
           num(nf) + ")");
  check_window("window", sl_start, sl_len, nf);
  check_rows(R);
  check_rows(Rw);
}

template <typename T>
void conv_raw_t(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
                int64_t start, int64_t outlen, bool half_io, int dev_id, uintptr_t stream) {
  // Double has no half I/O, so the flag is dropped before it can set the element size ies.
  if (sizeof(T) == 8) half_io = false;
  conv_check_sizes(R, Rb, n, m, nf, start, outlen);
  if (R <= 0 || outlen == 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const int64_t ies = half_io ? 2 : sizeof(T);
  // Rows beyond one grid's y extent run in slices; a shared b row serves all.
  for (int64_t r0 = 0; r0 < R; r0 += kMaxGridY) {
    const int64_t rows = std::min<int64_t>(kMaxGridY, R - r0);
    const bool paired = Rb == R;
    // Each slice advances the pointers by whole rows in I/O bytes. For R = kMaxGridY + 10 the
    // second slice starts at row kMaxGridY and takes 10 rows; a shared b pointer stays put and
    // counts as one row.
    conv_rows<T>(ap + bytes_of(r0, n, ies), paired ? bp + bytes_of(r0, m, ies) : bp, yp + bytes_of(r0, outlen, ies),
                 rows, paired ? rows : 1, n, m, nf, start, outlen, half_io, dev, dev_id, stream);
  }
}

template <typename T>
void conv_cplx_raw_t(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m,
                     int64_t nf, int64_t start, int64_t outlen, int dev_id, uintptr_t stream) {
  conv_check_sizes(R, Rb, n, m, nf, start, outlen);
  if (R <= 0 || outlen == 0) return;
  const CUdevice dev = ensure_context(dev_id);
  const int64_t es = 2 * sizeof(T);
  for (int64_t r0 = 0; r0 < R; r0 += kMaxGridY) {
    const int64_t rows = std::min<int64_t>(kMaxGridY, R - r0);
    const bool paired = Rb == R;
    conv_cplx_rows<T>(ap + bytes_of(r0, n, es), paired ? bp + bytes_of(r0, m, es) : bp, yp + bytes_of(r0, outlen, es),
                      rows, paired ? rows : 1, n, m, nf, start, outlen, dev, dev_id, stream);
  }
}

template <typename T>
void conv_bwd_raw_t(uintptr_t gyp, uintptr_t wp, uintptr_t outp, int64_t R, int64_t Rw, int64_t leng, int64_t lenw,
                    int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows, bool cplx, bool half_io,
                    int dev_id, uintptr_t stream) {
  constexpr Dtype dt = dtype_of<T>();
  if (sizeof(T) == 8 || cplx) half_io = false;
  conv_bwd_check_sizes(R, Rw, leng, lenw, nf, off, sl_start, sl_len);
  if (sl_len == 0) return;
  const Dtype io = half_io ? Dtype::F16 : dt;
  const int64_t es = cplx ? 2 * sizeof(T) : sizeof(T), ies = half_io ? 2 : es;
  if (R <= 0) {
    // A sum over no rows is zero.
    if (sum_rows) {
      // This path returns before the main ensure_context below, yet the memset needs a current
      // context.
      ensure_context(dev_id);
      clear(outp, bytes_of(1, sl_len, ies), as_stream(stream));
    }
    return;
  }
  const CUdevice dev = ensure_context(dev_id);
  const CUstream s = as_stream(stream);
  const bool paired = Rw == R;
  // With the row sum the windows of all slices gather in tmp, summed once.
  std::optional<DBuf> tmp;
  // The windows are kept in T, so the sum over all R rows runs once in the compute type and is
  // narrowed at the end instead of after every slice.
  if (sum_rows) tmp.emplace(bytes_of(R, sl_len, es), s);
  for (int64_t r0 = 0; r0 < R; r0 += kMaxGridY) {
    const int64_t rows = std::min<int64_t>(kMaxGridY, R - r0);
    // The two destinations have different strides: with half I/O and float T a value takes 4 bytes
    // in the temporary rows and 2 in the caller's.
    const CUdeviceptr dst = sum_rows ? tmp->p + bytes_of(r0, sl_len, es) : outp + bytes_of(r0, sl_len, ies);
    conv_bwd_rows<T>(gyp + bytes_of(r0, leng, ies), paired ? wp + bytes_of(r0, lenw, ies) : wp, dst,
                     sum_rows ? dt : io, rows, paired ? rows : 1, leng, lenw, nf, off, sl_start, sl_len, cplx, io, dev,
                     dev_id, stream);
  }
  if (!sum_rows) return;
  static const codegen::CudaBackend be_rs;
  const std::string dtag = dnum(dt) + "_" + dnum(io) + (cplx ? "_x" : "");
  CUfunction fn = cached_fn("convrowsum_" + dtag, dev, [&] { return codegen::emit_conv_rowsum(dt, io, cplx, be_rs); },
                            "orvane_convrowsum");
  CUdeviceptr x = tmp->p, y = outp;
  int64_t rows = R, len = sl_len;
  void* args[] = {&x, &y, &rows, &len};
  // The row count goes in as an argument and the grid has one row, so R is not limited by the y
  // extent here.
  launch(fn, blocks_of(sl_len), 1, 0, args, "orvane_convrowsum", s);
}

// The template bodies are in this source file, so these instantiations are what other sources link
// to.
template void conv_raw_t<float>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                int64_t, int64_t, bool, int, uintptr_t);
template void conv_raw_t<double>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                 int64_t, int64_t, bool, int, uintptr_t);
template void conv_cplx_raw_t<float>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                     int64_t, int64_t, int, uintptr_t);
template void conv_cplx_raw_t<double>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                      int64_t, int64_t, int, uintptr_t);
template void conv_bwd_raw_t<float>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                    int64_t, int64_t, int64_t, bool, bool, bool, int, uintptr_t);
template void conv_bwd_raw_t<double>(uintptr_t, uintptr_t, uintptr_t, int64_t, int64_t, int64_t, int64_t, int64_t,
                                     int64_t, int64_t, int64_t, bool, bool, bool, int, uintptr_t);

void conv_raw(uintptr_t a_ptr, uintptr_t b_ptr, uintptr_t y_ptr, int64_t R, int64_t Rb, int64_t n, int64_t m,
              int64_t nf, int64_t start, int64_t outlen, int prec, int dev_id, uintptr_t stream) {
  conv_check_sizes(R, Rb, n, m, nf, start, outlen);
  if (R <= 0 || outlen == 0) return;
  // This is the size of a value in the caller's memory, used for the pointer checks. The memory
  // check below takes 8 or 4 instead, since half rows are computed in float.
  const int64_t es = prec == 2 ? 8 : prec == 0 ? 2 : 4;
  ensure_context(dev_id);
  check_device_ptr(a_ptr, bytes_of(R, n, es), es, dev_id, "conv: a_ptr");
  check_device_ptr(b_ptr, bytes_of(Rb, m, es), es, dev_id, "conv: b_ptr");
  check_device_ptr(y_ptr, bytes_of(R, outlen, es), es, dev_id, "conv: y_ptr");
  check_slice_need("conv", R, Rb, nf, prec == 2 ? 8 : 4, false, true, dev_id);
  if (prec == 2)
    conv_raw_t<double>(a_ptr, b_ptr, y_ptr, R, Rb, n, m, nf, start, outlen, false, dev_id, stream);
  else
    conv_raw_t<float>(a_ptr, b_ptr, y_ptr, R, Rb, n, m, nf, start, outlen, prec == 0, dev_id, stream);
}

void conv_cplx_raw(uintptr_t a_ptr, uintptr_t b_ptr, uintptr_t y_ptr, int64_t R, int64_t Rb, int64_t n, int64_t m,
                   int64_t nf, int64_t start, int64_t outlen, int prec, int dev_id, uintptr_t stream) {
  conv_check_sizes(R, Rb, n, m, nf, start, outlen);
  if (R <= 0 || outlen == 0) return;
  const int64_t es = prec == 2 ? 16 : 8;
  ensure_context(dev_id);
  check_device_ptr(a_ptr, bytes_of(R, n, es), es, dev_id, "conv: a_ptr");
  check_device_ptr(b_ptr, bytes_of(Rb, m, es), es, dev_id, "conv: b_ptr");
  check_device_ptr(y_ptr, bytes_of(R, outlen, es), es, dev_id, "conv: y_ptr");
  check_slice_need("conv", R, Rb, nf, es, true, false, dev_id);
  if (prec == 2)
    conv_cplx_raw_t<double>(a_ptr, b_ptr, y_ptr, R, Rb, n, m, nf, start, outlen, dev_id, stream);
  else
    conv_cplx_raw_t<float>(a_ptr, b_ptr, y_ptr, R, Rb, n, m, nf, start, outlen, dev_id, stream);
}

void conv_bwd_raw(uintptr_t gy_ptr, uintptr_t w_ptr, uintptr_t out_ptr, int64_t R, int64_t Rw, int64_t len_g,
                  int64_t len_w, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, int sum_rows, int cplx,
                  int prec, int dev_id, uintptr_t stream) {
  conv_bwd_check_sizes(R, Rw, len_g, len_w, nf, off, sl_start, sl_len);
  // An empty call ends here unless rows are summed: a sum over no rows still has to write its row
  // of zeros.
  if (sl_len == 0 || (R <= 0 && !sum_rows)) return;
  // Real half is 2 bytes a value; complex with prec 0 falls back to float, 2 * 4 = 8, and complex
  // double is 2 * 8 = 16.
  const int64_t es = (cplx ? 2 : 1) * (prec == 2 ? 8 : prec == 0 && !cplx ? 2 : 4);
  ensure_context(dev_id);
  const int64_t rows = std::max<int64_t>(R, 0);
  // Without rows gy and w are not read, so their pointers go unchecked. The clamp above keeps a
  // negative R from reaching bytes_of, which would refuse it.
  if (rows > 0) {
    check_device_ptr(gy_ptr, bytes_of(rows, len_g, es), es, dev_id, "conv: gy_ptr");
    check_device_ptr(w_ptr, bytes_of(Rw, len_w, es), es, dev_id, "conv: w_ptr");
  }
  check_device_ptr(out_ptr, bytes_of(sum_rows ? 1 : rows, sl_len, es), es, dev_id, "conv: out_ptr");
  if (rows > 0)
    check_slice_need("conv", rows, Rw, nf, (cplx ? 2 : 1) * (prec == 2 ? 8 : 4), cplx != 0, true, dev_id,
                     sum_rows ? sl_len : 0);
  if (prec == 2)
    conv_bwd_raw_t<double>(gy_ptr, w_ptr, out_ptr, R, Rw, len_g, len_w, nf, off, sl_start, sl_len, sum_rows != 0,
                           cplx != 0, false, dev_id, stream);
  else
    conv_bwd_raw_t<float>(gy_ptr, w_ptr, out_ptr, R, Rw, len_g, len_w, nf, off, sl_start, sl_len, sum_rows != 0,
                          cplx != 0, prec == 0, dev_id, stream);
}

}  // namespace orvane::cuda
