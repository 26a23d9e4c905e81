// FFT convolution of row sets on device pointers (real rows through real
// FFTs, complex rows through complex FFTs) and its backward pass, the
// correlation of an output gradient with the other operand.  Every step is
// queued on the caller's stream; nothing waits.
#pragma once
#include <cstdint>

#include "bindings/memory_need.h"

namespace orvane::cuda {

// The sizes the forward drivers accept, refused with std::invalid_argument
// before any work: nf in [1, INT32_MAX], 0 <= n, m <= nf, 0 <= start,
// start + outlen <= nf, outlen >= 0, b rows 1 or R, R below 2^31.
void conv_check_sizes(int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf, int64_t start, int64_t outlen);

// The buffers one slice of rows (at most a grid's y extent) holds at once:
// both operands zero-padded to nf values, their spectra and the full-length
// result rows (the forward complex driver transforms back into the padded
// rows instead).  es is the bytes of one value in the compute type, complex
// values for complex rows.  The drivers allocate these sizes and the memory
// checks count these shapes, so the two cannot drift apart.
struct ConvSlice {
  int64_t rows = 0, rows_b = 0, nf = 0;
  // Spectrum bins per row and the bytes of one bin.
  int64_t bins = 0, es = 0, bin_bytes = 0;
  bool own_result = false;

  size_t padded_a() const;
  size_t padded_b() const;
  size_t spectra_a() const;
  size_t spectra_b() const;
  size_t result() const;  // 0 without own_result
  // The same buffers added to a device count.
  void add_need(cpu::MemoryNeed& dev) const;
};
ConvSlice conv_slice(int64_t rows, int64_t rows_b, int64_t nf, int64_t es, bool cplx, bool own_result);

// What a call on R rows (R_b of the second operand) holds at its peak: the
// buffers of its largest slice and the work of their FFTs of nf points,
// added to the host and device counts before anything is allocated.
void conv_add_slice_need(cpu::MemoryNeed& host, cpu::MemoryNeed& dev, int64_t R, int64_t R_b, int64_t nf,
                         int64_t es, bool cplx, bool own_result, int dev_id);

// The same for the backward pass: gy rows at off within nf, w rows within
// nf, the window [sl_start, sl_start + sl_len) within nf, w rows >= 1.
void conv_bwd_check_sizes(int64_t R, int64_t Rw, int64_t leng, int64_t lenw, int64_t nf, int64_t off,
                          int64_t sl_start, int64_t sl_len);

// y[r][j] = element start + j of the length-nf circular convolution of row r
// of a with row r of b (row 0 when Rb is 1).  Half rows with half_io.
template <typename T>
void conv_raw_t(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m, int64_t nf,
                int64_t start, int64_t outlen, bool half_io, int dev_id, uintptr_t stream);

// The same on rows of complex T.
template <typename T>
void conv_cplx_raw_t(uintptr_t ap, uintptr_t bp, uintptr_t yp, int64_t R, int64_t Rb, int64_t n, int64_t m,
                     int64_t nf, int64_t start, int64_t outlen, int dev_id, uintptr_t stream);

// out[r][j] = element sl_start + j of the length-nf circular correlation of
// gy row r placed at off with w row r (row 0 when Rw differs from R),
// reversed and, for complex rows, conjugated; one summed row with sum_rows.
template <typename T>
void conv_bwd_raw_t(uintptr_t gyp, uintptr_t wp, uintptr_t outp, int64_t R, int64_t Rw, int64_t leng, int64_t lenw,
                    int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, bool sum_rows, bool cplx, bool half_io,
                    int dev_id, uintptr_t stream);

// The Python entries: prec 2 double, 0 float with half I/O (real rows only),
// any other value float.  Sizes and pointers are checked first.
void conv_raw(uintptr_t a_ptr, uintptr_t b_ptr, uintptr_t y_ptr, int64_t R, int64_t Rb, int64_t n, int64_t m,
              int64_t nf, int64_t start, int64_t outlen, int prec, int dev_id, uintptr_t stream);
void conv_cplx_raw(uintptr_t a_ptr, uintptr_t b_ptr, uintptr_t y_ptr, int64_t R, int64_t Rb, int64_t n, int64_t m,
                   int64_t nf, int64_t start, int64_t outlen, int prec, int dev_id, uintptr_t stream);
void conv_bwd_raw(uintptr_t gy_ptr, uintptr_t w_ptr, uintptr_t out_ptr, int64_t R, int64_t Rw, int64_t len_g,
                  int64_t len_w, int64_t nf, int64_t off, int64_t sl_start, int64_t sl_len, int sum_rows, int cplx,
                  int prec, int dev_id, uintptr_t stream);

}  // namespace orvane::cuda
